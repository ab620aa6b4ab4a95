/*
 * Ties a child process to a named event: the constructor makes the event before it starts the
 * program, and the waits then watch the two handles.
 */
#include "support/ReadyProcess.h"

namespace TestSupport {

ReadyProcess::ReadyProcess(const std::wstring& readyName, const std::wstring& program,
                           const std::wstring& arguments)
{
    m_ready.Reset(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    if (program.empty() || !m_ready) return;
    // CreateProcessW may write into its command line, so it gets a mutable string; the quotes keep
    // a path with spaces together.
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info))
        return;
    m_process.Reset(info.hProcess);
    System::ScopedHandle thread(info.hThread);
}

ReadyProcess::~ReadyProcess()
{
    if (m_process && ::WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(m_process.Get(), 0xDEAD);
        ::WaitForSingleObject(m_process.Get(), 5000);
    }
}

bool ReadyProcess::WaitUntilReady(DWORD timeoutMs) const
{
    // The event comes first because the lowest signalled index wins: a program that set its event
    // and then ended still counts as ready.
    const HANDLE handles[] = {m_ready.Get(), m_process.Get()};
    return ::WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

std::optional<DWORD> ReadyProcess::Wait(DWORD timeoutMs) const
{
    if (::WaitForSingleObject(m_process.Get(), timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(m_process.Get(), &code);
    return code;
}

}  // namespace TestSupport
