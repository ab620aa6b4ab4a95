// The debug log as the unit tests read it back: the process's log for a whole test run, and the
// lines written since a mark was taken.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace TestSupport {

// Sets up the process's debug log at its most detailed level for the whole run, in fileName beside
// the test executable (an old one is deleted first, so that a file left there shows the last run),
// before the first test starts. A suite says so once, at namespace scope:
//   const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_jobs_record.log");
bool CaptureRunDebugLog(const std::wstring& fileName);

// The file that CaptureRunDebugLog set up; empty before the first test has started.
const std::wstring& RunDebugLogPath();

// The lines of a debug log written since the object was made.
class LogSince {
public:
    // The run's log (CaptureRunDebugLog).
    LogSince();
    explicit LogSince(const std::wstring& path);

    // How often text occurs in what was written since.
    size_t Count(const std::wstring& text) const;

    // The texts of the lines written since, without their headers, in file order.
    std::vector<std::wstring> Texts() const;

private:
    std::wstring m_path;
    size_t m_from;
};

}  // namespace TestSupport
