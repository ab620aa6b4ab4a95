// welko-test-installer: stands in for the client's installer. It installs nothing: it writes what
// it was started with (its command line, user, elevation, integrity level, and which of the
// privileges a launched installer must have lost it still holds; the desktop it was given, its
// priority class, how many processes share its console, TEMP, TMP and WELKO_LAUNCH_MARKER of its
// environment; the performance counter at its first instruction) to <its own path>.received.txt
// beside itself, and ends (after <its own path>.linger has gone, when that file exists). Tests, the demo and
// the install benchmark read that file.
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"

namespace {

// The privileges the service deletes from an installer's token.
const wchar_t* const kDeletedPrivileges[] = {
    L"SeCreateTokenPrivilege",
    L"SeAssignPrimaryTokenPrivilege",
    L"SeLockMemoryPrivilege",
    L"SeIncreaseQuotaPrivilege",
    L"SeUnsolicitedInputPrivilege",
    L"SeMachineAccountPrivilege",
    L"SeTcbPrivilege",
    L"SeSecurityPrivilege",
    L"SeTakeOwnershipPrivilege",
    L"SeLoadDriverPrivilege",
    L"SeSystemProfilePrivilege",
    L"SeSystemtimePrivilege",
    L"SeProfileSingleProcessPrivilege",
    L"SeIncreaseBasePriorityPrivilege",
    L"SeCreatePagefilePrivilege",
    L"SeCreatePermanentPrivilege",
    L"SeBackupPrivilege",
    L"SeRestorePrivilege",
    L"SeDebugPrivilege",
    L"SeAuditPrivilege",
    L"SeSystemEnvironmentPrivilege",
    L"SeRemoteShutdownPrivilege",
    L"SeUndockPrivilege",
    L"SeSyncAgentPrivilege",
    L"SeEnableDelegationPrivilege",
    L"SeManageVolumePrivilege",
    L"SeImpersonatePrivilege",
    L"SeCreateGlobalPrivilege",
    L"SeTrustedCredManAccessPrivilege",
    L"SeRelabelPrivilege",
    L"SeIncreaseWorkingSetPrivilege",
    L"SeTimeZonePrivilege",
    L"SeCreateSymbolicLinkPrivilege",
};

std::vector<BYTE> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD bytes = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &bytes);
    std::vector<BYTE> data(bytes);
    if (!bytes || !::GetTokenInformation(token, kind, data.data(), bytes, &bytes)) data.clear();
    return data;
}

std::wstring SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
    System::ScopedLocalMem owner(text);
    return text;
}

std::wstring UserLine(HANDLE token)
{
    const std::vector<BYTE> data = TokenInfo(token, TokenUser);
    if (data.empty()) return L"?";
    PSID sid = reinterpret_cast<const TOKEN_USER*>(data.data())->User.Sid;
    wchar_t name[256] = {}, domain[256] = {};
    DWORD nameLength = ARRAYSIZE(name), domainLength = ARRAYSIZE(domain);
    SID_NAME_USE use;
    std::wstring line;
    if (::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
        line = std::wstring(domain) + L"\\" + name + L" ";
    }
    return line + SidText(sid);
}

std::wstring ElevationLine(HANDLE token)
{
    const std::vector<BYTE> type = TokenInfo(token, TokenElevationType);
    const std::vector<BYTE> elevation = TokenInfo(token, TokenElevation);
    std::wstring line = L"type=";
    line +=
        type.size() >= sizeof(DWORD) ? std::to_wstring(*reinterpret_cast<const DWORD*>(type.data())) : L"?";
    line += L" elevated=";
    line += elevation.size() >= sizeof(TOKEN_ELEVATION)
                ? std::to_wstring(reinterpret_cast<const TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated)
                : L"?";
    return line;
}

std::wstring IntegrityLine(HANDLE token)
{
    const std::vector<BYTE> data = TokenInfo(token, TokenIntegrityLevel);
    if (data.empty()) return L"?";
    return SidText(reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(data.data())->Label.Sid);
}

std::wstring PrivilegesLine(HANDLE token)
{
    const std::vector<BYTE> data = TokenInfo(token, TokenPrivileges);
    if (data.empty()) return L"?";
    const auto* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(data.data());
    std::wstring line;
    for (const wchar_t* name : kDeletedPrivileges) {
        LUID luid;
        if (!::LookupPrivilegeValueW(nullptr, name, &luid)) continue;
        for (DWORD i = 0; i < held->PrivilegeCount; ++i) {
            const LUID& other = held->Privileges[i].Luid;
            if (other.LowPart == luid.LowPart && other.HighPart == luid.HighPart) {
                if (!line.empty()) line += L",";
                line += name;
            }
        }
    }
    return line.empty() ? L"(none)" : line;
}

std::wstring Variable(const wchar_t* name)
{
    wchar_t value[1024] = {};
    const DWORD length = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    if (length == 0 || length >= ARRAYSIZE(value)) return L"(unset)";
    return value;
}

// The desktop named in the startup information the creator passed.
std::wstring DesktopLine()
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    ::GetStartupInfoW(&startup);
    return startup.lpDesktop && *startup.lpDesktop ? startup.lpDesktop : L"(none)";
}

// A new console holds this process alone; an inherited one holds its creator too.
std::wstring ConsoleLine()
{
    DWORD processes[16] = {};
    const DWORD count = ::GetConsoleProcessList(processes, ARRAYSIZE(processes));
    return count == 0 ? L"(none)" : std::to_wstring(count);
}

}  // namespace

int wmain()
{
    LARGE_INTEGER started = {};
    ::QueryPerformanceCounter(&started);
    wchar_t self[MAX_PATH * 2] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, ARRAYSIZE(self));
    if (length == 0 || length >= ARRAYSIZE(self)) return 1;

    System::ScopedHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return 2;
    std::wstring text;
    text += L"command line: " + std::wstring(::GetCommandLineW()) + L"\r\n";
    text += L"user: " + UserLine(token.Get()) + L"\r\n";
    text += L"elevation: " + ElevationLine(token.Get()) + L"\r\n";
    text += L"integrity: " + IntegrityLine(token.Get()) + L"\r\n";
    text += L"deleted privileges still held: " + PrivilegesLine(token.Get()) + L"\r\n";
    text += L"desktop: " + DesktopLine() + L"\r\n";
    text += L"priority class: " + std::to_wstring(::GetPriorityClass(::GetCurrentProcess())) + L"\r\n";
    text += L"console processes: " + ConsoleLine() + L"\r\n";
    text += L"TEMP: " + Variable(L"TEMP") + L"\r\n";
    text += L"TMP: " + Variable(L"TMP") + L"\r\n";
    text += L"WELKO_LAUNCH_MARKER: " + Variable(L"WELKO_LAUNCH_MARKER") + L"\r\n";
    text += L"started at: " + std::to_wstring(started.QuadPart) + L"\r\n";

    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                            0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr,
                          nullptr);
    // Written under a temporary name and renamed: a reader never sees half a report.
    const std::wstring report = std::wstring(self) + L".received.txt";
    const std::wstring partial = report + L".partial";
    {
        System::ScopedFileHandle file(::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return 3;
        DWORD written = 0;
        if (!::WriteFile(file.Get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr))
            return 4;
    }
    if (!::MoveFileExW(partial.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING)) return 5;
    // A setup that takes its time: while <its own path>.linger exists (at most a minute), it stays.
    const std::wstring linger = std::wstring(self) + L".linger";
    for (int i = 0; i < 1200 && ::GetFileAttributesW(linger.c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
        ::Sleep(50);
    return 0;
}
