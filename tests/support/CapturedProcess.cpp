#include "support/CapturedProcess.h"

#include <vector>

#include "support/UpdaterClient.h"

namespace TestSupport {

namespace {

std::string ReadText(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    std::string text(bytes.begin(), bytes.end());
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

}  // namespace

CapturedProcess::CapturedProcess(const std::wstring& commandLine)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    System::ScopedFileHandle out(::CreateFileW(m_scratch.File(L"out.txt").c_str(), GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    System::ScopedFileHandle err(::CreateFileW(m_scratch.File(L"err.txt").c_str(), GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out || !err) return;
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup = {sizeof(startup)};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out.Get();
    startup.hStdError = err.Get();
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info))
        return;
    m_process.Reset(info.hProcess);
    m_processId = info.dwProcessId;
    System::ScopedHandle thread(info.hThread);
}

CapturedRun CapturedProcess::Wait(DWORD timeoutMs)
{
    CapturedRun run;
    if (!m_process) return run;
    run.finished =
        PumpUntil([&] { return ::WaitForSingleObject(m_process.Get(), 0) == WAIT_OBJECT_0; }, timeoutMs);
    if (!run.finished) {
        ::TerminateProcess(m_process.Get(), 0xDEAD);
        ::WaitForSingleObject(m_process.Get(), 5000);
    }
    ::GetExitCodeProcess(m_process.Get(), &run.exitCode);
    m_process.Close();
    run.out = ReadText(m_scratch.File(L"out.txt"));
    run.err = ReadText(m_scratch.File(L"err.txt"));
    return run;
}

std::string Describe(const CapturedRun& run)
{
    return "exit " + std::to_string(run.exitCode) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

}  // namespace TestSupport
