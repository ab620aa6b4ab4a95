// A test program in a process of its own that says it is ready by setting a named event (the
// client programs of tests/support/programs). The event is made before the process starts, so the
// program only opens it; leaving the scope ends a process that is still running by its handle,
// with a bounded wait.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/system/ScopedHolder.h"

namespace TestSupport {

class ReadyProcess {
public:
    // Makes the manual-reset event readyName, then starts "program" arguments. Started() tells whether both
    // succeeded; a program path that is missing (empty) starts nothing.
    ReadyProcess(const std::wstring& readyName, const std::wstring& program, const std::wstring& arguments);
    ~ReadyProcess();
    ReadyProcess(const ReadyProcess&) = delete;
    ReadyProcess& operator=(const ReadyProcess&) = delete;

    bool Started() const { return m_process.IsValid(); }
    // Whether the program set its event within timeoutMs (false too when it ended first).
    bool WaitUntilReady(DWORD timeoutMs) const;
    // The exit code once the process ended within timeoutMs, or nothing.
    std::optional<DWORD> Wait(DWORD timeoutMs) const;

private:
    System::ScopedHandle m_ready;
    System::ScopedHandle m_process;
};

}  // namespace TestSupport
