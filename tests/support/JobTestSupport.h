// Helpers for tests that drive the download job's threads in the test process: a held worker lock,
// a temporary folder that cannot be named, and a sink of the job's events (the
// debug log's new lines are in support/LogCapture.h).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UpdaterLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"
#include "support/LogCapture.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

namespace TestSupport {

// A new download job made in this apartment, with one reference held by job.
HRESULT MakeDownloadJob(ATL::CComPtr<IWelkoUpdaterJob>& job);

// The download record's three registry values, cleared (no job, no file, no error) and put back
// on scope exit: a suite's jobs save the record as they go.
class ClearedDownloadRecord {
public:
    ClearedDownloadRecord();
    ~ClearedDownloadRecord();
    ClearedDownloadRecord(const ClearedDownloadRecord&) = delete;
    ClearedDownloadRecord& operator=(const ClearedDownloadRecord&) = delete;

private:
    std::vector<std::unique_ptr<RegistryValueGuard>> m_values;
};

// The same for a whole suite, which registers it once at namespace scope:
//   ::testing::Environment* const g_record = TestSupport::ClearDownloadRecordForTheRun();
::testing::Environment* ClearDownloadRecordForTheRun();

// A TMP longer than a folder name may be, put back on scope exit: a worker that gets this far fails
// at the temporary folder and never reaches BITS.
class UnnameableTempFolder {
public:
    UnnameableTempFolder();
    ~UnnameableTempFolder();
    UnnameableTempFolder(const UnnameableTempFolder&) = delete;
    UnnameableTempFolder& operator=(const UnnameableTempFolder&) = delete;

private:
    bool m_existed = false;
    std::wstring m_old;
};

// Holds DownloadWorkerLock on a thread of its own, so that a worker started meanwhile waits for it.
// It lets go when told, at once or once a call of its has reached the test's apartment. That
// apartment delivers calls only while it waits inside the job (Cancel's wait for the worker, the
// end of the job threads), so by then the job has asked its worker to end.
class HeldWorkerLock {
public:
    explicit HeldWorkerLock(IUnknown* job);
    ~HeldWorkerLock();
    HeldWorkerLock(const HeldWorkerLock&) = delete;
    HeldWorkerLock& operator=(const HeldWorkerLock&) = delete;

    bool Holding() const { return m_handedOver && m_holding; }
    void LetGoNow();
    void LetGoOnceACallIsDelivered();

private:
    static DWORD WINAPI Hold(void* parameter);

    DWORD m_cookie = 0;
    bool m_handedOver = false;
    bool m_holding = false;
    bool m_callFirst = false;
    bool m_taken = false;
    System::ScopedHandle m_held;
    System::ScopedHandle m_go;
    System::ScopedHandle m_thread;
};

// Stops Wine's BITS service and waits, at most 20 s, until it has stopped: the next activation of a
// manager starts a new host, and managers of the old one answer nothing any more.
bool RestartBitsHost();

// A sink of the job's events that accepts every call; it lives on the caller's stack.
class JobSink : public RecordingSink {
public:
    JobSink() : RecordingSink(DIID__IWelkoUpdaterJobEvents) {}
};

}  // namespace TestSupport
