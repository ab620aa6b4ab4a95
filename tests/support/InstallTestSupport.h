// What the installer tests share: the signed test installers the build made, the test root that
// makes them trusted, the process's debug log, and the delayed deletions MoveFileExW scheduled.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace InstallTest {

// A file of the build's tests/fixtures/test-installer/signed folder (its Unix path in the environment
// variable WELKO_TEST_INSTALLERS_DIR): welko-test-installer.exe (6.1.0.129, the maker's),
// welko-test-installer-old.exe (6.1.0.120), unsigned.exe, tampered.exe, other-publisher.exe, root.cer.
std::wstring SignedFile(const wchar_t* name);

// The test root in LocalMachine "Root" for the object's lifetime.
class TrustedTestRoot {
public:
    explicit TrustedTestRoot(const std::wstring& rootCerPath);
    ~TrustedTestRoot();
    TrustedTestRoot(const TrustedTestRoot&) = delete;
    TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;
    bool Installed() const { return m_installed; }

private:
    std::vector<BYTE> m_bytes;
    bool m_installed = false;
};

// The process's debug log at its most detailed level, in a scratch file made on first use; the
// texts (without headers) of the lines written since the mark was taken.
class LogMark {
public:
    LogMark();
    std::vector<std::wstring> NewLines() const;
    // Lines since the mark that contain text.
    size_t Count(const std::wstring& text) const;
    std::wstring Dump() const;

private:
    TestSupport::LogSince m_since;
};

// HKLM\Software\Welko\Updater\LastInstall as the service writes it; a missing value reads as
// "(missing)" or 0xFFFFFFFF.
struct LastInstall {
    std::wstring time;
    std::wstring file;
    std::wstring version;
    DWORD result;
    DWORD processId;
    std::wstring tempFolder;
};
LastInstall ReadLastInstall();
// Removes the key (and so the record of earlier tests).
void ClearLastInstall();
// The clock now, in UTC, for IsUtcTimeWithin.
SYSTEMTIME UtcNow();
// True when text is "YYYY-MM-DDTHH:MM:SSZ" naming a real UTC time from before's second to after:
// the value against the clock, so that a month and day written the wrong way round, an hour of
// local time, or a record left by an earlier attempt is no match.
bool IsUtcTimeWithin(const std::wstring& text, const SYSTEMTIME& before, const SYSTEMTIME& after);

// The entries of HKLM\System\CurrentControlSet\Control\Session Manager PendingFileRenameOperations
// (source and target names, in order; an empty target means delete).
std::vector<std::wstring> PendingFileRenames();
// True when path is scheduled for deletion at restart (a source followed by an empty target).
bool IsMarkedForDeletionAtRestart(const std::wstring& path);

// The service records how its last installer launch ended under the key
// HKLM\Software\Welko\Updater\LastInstall ("Time", "File", "Version", "Result", "ProcessId"). Where a test
// needs a failed launch's record while a client waits for it, it writes one itself for file with result,
// unless a record for file appears first within waitMs. True when the test wrote it.
bool RecordFailedLaunchUnlessRecorded(const std::wstring& file, HRESULT result, DWORD waitMs);
// Removes the record of the last installer launch.
void ClearLaunchRecord();

}  // namespace InstallTest
