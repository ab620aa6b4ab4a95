#include "service/StandardStreams.h"

#include <cstdio>
#include <string>

#include "foundation/logging/Logging.h"

#include "platform/system/ScopedHolder.h"

namespace {

bool IsConsole(HANDLE handle)
{
    DWORD mode = 0;
    return ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &mode);
}

bool WriteTo(HANDLE handle, const wchar_t* text)
{
    const int chars = static_cast<int>(wcslen(text));
    if (IsConsole(handle)) {
        DWORD written = 0;
        return ::WriteConsoleW(handle, text, static_cast<DWORD>(chars), &written, nullptr) != FALSE;
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return chars == 0;
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, chars, &utf8[0], bytes, nullptr, nullptr);
    DWORD written = 0;
    return ::WriteFile(handle, utf8.data(), static_cast<DWORD>(bytes), &written, nullptr) != FALSE;
}

bool IsUsable(HANDLE handle)
{
    return handle && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

bool WriteStandardStream(DWORD which, const wchar_t* text)
{
    HANDLE inherited = ::GetStdHandle(which);
    if (IsUsable(inherited)) return WriteTo(inherited, text);
    // A GUI program started from a prompt inherits no handles; the prompt's console still shows
    // what it writes. Attaching fails harmlessly when there is no such console (a service, a
    // double-click), and the text then goes nowhere.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    System::ScopedFileHandle console(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    return console.IsValid() && WriteTo(console.Get(), text);
}

void ReportCommandLineFailure(const wchar_t* text, HRESULT hr)
{
    LOG_ERROR(L"Service: %s [0x%x]", text, hr);
    std::wstring line(wcslen(text) + 32, L'\0');
    const int chars = swprintf(&line[0], line.size(), L"WelkoUpdate: %ls [0x%08lx]\n", text,
                               static_cast<unsigned long>(hr));
    line.resize(chars > 0 ? static_cast<size_t>(chars) : 0);
    WriteStandardStream(STD_ERROR_HANDLE, line.c_str());
}
