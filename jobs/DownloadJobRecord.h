// The one BITS download of the machine: its job id, the local file BITS writes and the last failure
// of a download worker. Kept in memory for the life of the process, shared by every download job
// object, and mirrored under HKLM\Software\Welko\Updater so that a restarted service finds its
// transfer again by the recorded id.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "foundation/locking/ThreadLock.h"
#include "resources/SettingsContract.h"

class DownloadJobRecord {
public:
    // Under HKEY_LOCAL_MACHINE, the process's default view; the key also holds the logging
    // settings.
    static constexpr const wchar_t* kKeyPath = Settings::kSettingsKey;

    // The process's record, made during static initialisation and saved (if dirty) at exit.
    static DownloadJobRecord& Instance();

    // Tests make records of their own; the service uses Instance() only.
    DownloadJobRecord();
    ~DownloadJobRecord();
    DownloadJobRecord(const DownloadJobRecord&) = delete;
    DownloadJobRecord& operator=(const DownloadJobRecord&) = delete;

    // Set by the first download job object of the process once Load has succeeded.
    bool IsLoaded() const { return m_bLoaded; }
    void SetLoaded() { m_bLoaded = true; }

    GUID GetJobId();
    std::wstring GetFile();
    HRESULT GetError();

    // Store the value and mark the record dirty; nothing is written until Save.
    void SetJobId(const GUID& jobId);
    void SetFile(const std::wstring& file);
    void SetError(HRESULT error);

    // Fills the three fields from the registry, creating the key when it is missing.
    HRESULT Load();
    // Writes all three values; S_FALSE without writing when not loaded or not dirty.
    HRESULT Save();

private:
    // Read without the lock (Save looks at them before locking), hence atomic.
    std::atomic<bool> m_bLoaded{false};
    std::atomic<bool> m_bDirty{false};
    GUID m_guidJobId{};  // GUID_NULL
    HRESULT m_hrError = S_OK;
    std::wstring m_strFile;
    // Guards the three data fields and m_bDirty. Held while logging; the logger never calls back
    // into code that takes it, so that order never reverses.
    Locking::ThreadLock m_lock;
};
