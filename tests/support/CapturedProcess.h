// A program run as a person runs it from a prompt, with what it prints kept: stdout and stderr go
// to files of their own, so that neither can fill up and block it.
#pragma once

#include <windows.h>

#include <string>

#include "platform/system/ScopedHolder.h"
#include "support/TestSupport.h"

namespace TestSupport {

struct CapturedRun {
    bool finished = false;  // false: killed after the time limit
    DWORD exitCode = 0;
    std::string out;  // with CR LF read as LF: a CR left is one the program wrote itself
    std::string err;
};

class CapturedProcess {
public:
    // commandLine names the program, quoted where needed, and its arguments.
    explicit CapturedProcess(const std::wstring& commandLine);
    CapturedProcess(const CapturedProcess&) = delete;
    CapturedProcess& operator=(const CapturedProcess&) = delete;

    bool Started() const { return m_process.IsValid(); }
    DWORD ProcessId() const { return m_processId; }
    // Waits at most timeoutMs, pumping messages (the caller may hold a connected sink meanwhile);
    // a program still running then is killed.
    CapturedRun Wait(DWORD timeoutMs);

private:
    ScratchFolder m_scratch;
    System::ScopedHandle m_process;
    DWORD m_processId = 0;
};

// The run as a failure message shows it.
std::string Describe(const CapturedRun& run);

}  // namespace TestSupport
