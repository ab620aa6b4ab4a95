// A stand-in for an installer or a winlogon process. It writes what it was started with to
// "<its own path>.report" (UTF-16): its command line, id, user, integrity level, the privileges
// its token still holds and the groups that are deny-only. Options after the program name:
//   --enable=<privilege>  enables that privilege in its own token first (a mark a test can find
//                         in a copy of the token);
//   --linger              stays up to two minutes after reporting, until the test ends it.
#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"

namespace {

std::vector<BYTE> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS infoClass)
{
    DWORD bytes = 0;
    ::GetTokenInformation(token, infoClass, nullptr, 0, &bytes);
    std::vector<BYTE> buffer(bytes + 16);
    if (!::GetTokenInformation(token, infoClass, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes))
        buffer.clear();
    return buffer;
}

std::wstring SidText(PSID sid)
{
    System::ScopedLocalMem text;
    if (!::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(text.Receive()))) return L"?";
    return static_cast<const wchar_t*>(text.Get());
}

void EnablePrivilege(HANDLE token, const wchar_t* name)
{
    TOKEN_PRIVILEGES privileges = {1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid))
        ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
}

}  // namespace

int main()
{
    const wchar_t* commandLine = ::GetCommandLineW();
    System::ScopedHandle tokenHolder;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES,
                            tokenHolder.Receive()))
        return 2;
    const HANDLE token = tokenHolder.Get();
    if (const wchar_t* enable = std::wcsstr(commandLine, L"--enable=")) {
        std::wstring name(enable + 9);
        name = name.substr(0, name.find(L' '));
        EnablePrivilege(token, name.c_str());
    }

    std::wstring report = L"\xFEFF";
    report += L"command=" + std::wstring(commandLine) + L"\r\n";
    report += L"pid=" + std::to_wstring(::GetCurrentProcessId()) + L"\r\n";
    std::vector<BYTE> user = TokenInfo(token, TokenUser);
    if (!user.empty())
        report += L"user=" + SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) + L"\r\n";
    std::vector<BYTE> label = TokenInfo(token, TokenIntegrityLevel);
    if (!label.empty())
        report += L"integrity=" + SidText(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid) +
                  L"\r\n";
    std::vector<BYTE> privileges = TokenInfo(token, TokenPrivileges);
    if (!privileges.empty()) {
        const auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(privileges.data());
        for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
            wchar_t name[128];
            DWORD chars = 128;
            LUID luid = list->Privileges[i].Luid;
            if (::LookupPrivilegeNameW(nullptr, &luid, name, &chars))
                report += std::wstring(L"privilege=") + name + L"\r\n";
        }
    }
    std::vector<BYTE> groups = TokenInfo(token, TokenGroups);
    if (!groups.empty()) {
        const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
        for (DWORD i = 0; i < list->GroupCount; ++i) {
            if (list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY)
                report += L"denyonly=" + SidText(list->Groups[i].Sid) + L"\r\n";
        }
    }
    tokenHolder.Close();

    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring finalPath = std::wstring(self) + L".report";
    const std::wstring partPath = finalPath + L".part";
    // Written aside and renamed, so that a reader never sees half a report.
    System::ScopedFileHandle file(::CreateFileW(partPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 3;
    DWORD written = 0;
    ::WriteFile(file.Get(), report.data(), static_cast<DWORD>(report.size() * sizeof(wchar_t)), &written,
                nullptr);
    file.Close();
    ::MoveFileExW(partPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING);

    if (std::wcsstr(commandLine, L"--linger")) ::Sleep(120000);
    return 0;
}
