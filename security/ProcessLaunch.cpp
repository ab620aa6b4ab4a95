#include "security/ProcessLaunch.h"

#include <shlwapi.h>
#include <userenv.h>

#include <cwchar>
#include <utility>

#include "foundation/logging/Logging.h"
#include "platform/system/LastError.h"
#include "platform/system/ScopedHolder.h"
#include "security/AccessTokens.h"
#include "security/SecurityApi.h"
#include "security/VistaAccessToken.h"

namespace {

struct EnvironmentBlockTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type block) noexcept { ::DestroyEnvironmentBlock(block); }
};
using ScopedEnvironmentBlock = System::ScopedHolder<EnvironmentBlockTraits>;

// The account name alone, without its domain; empty when the SID has no name here.
std::wstring AccountName(const ATL::CSid& sid)
{
    wchar_t name[256] = L"";
    wchar_t domain[256] = L"";
    DWORD nameChars = 256;
    DWORD domainChars = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!::LookupAccountSidW(nullptr, const_cast<SID*>(sid.GetPSID()), name, &nameChars, domain, &domainChars,
                             &use))
        return std::wstring();
    return name;
}

// SeDebugPrivilege in the thread's effective token while it lives, put back as it was.
class ScopedDebugPrivilege {
public:
    ScopedDebugPrivilege()
    {
        if (!m_token.GetEffectiveToken(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES)) return;
        m_opened = true;
        m_enabled = m_token.EnablePrivilege(SE_DEBUG_NAME, &m_previous);
    }
    ~ScopedDebugPrivilege()
    {
        if (!m_enabled) return;
        // The caller's last error is the reason of its own result.
        System::LastErrorPreserver keep;
        m_token.EnableDisablePrivileges(m_previous);
    }
    ScopedDebugPrivilege(const ScopedDebugPrivilege&) = delete;
    ScopedDebugPrivilege& operator=(const ScopedDebugPrivilege&) = delete;

    bool Opened() const { return m_opened; }

private:
    ATL::CAccessToken m_token;
    ATL::CTokenPrivileges m_previous;
    bool m_opened = false;
    bool m_enabled = false;
};

// True when entry ("NAME=value") sets the variable name (ignoring case): the whole name, so that
// TMPDIR or TEMPLATE is another variable.
bool SetsVariable(const wchar_t* entry, const wchar_t* name)
{
    const size_t length = std::wcslen(name);
    return ::_wcsnicmp(entry, name, length) == 0 && entry[length] == L'=';
}

}  // namespace

std::vector<wchar_t> EnvironmentWithTempFolder(const wchar_t* block, const wchar_t* folder)
{
    const wchar_t* const kNames[] = {L"TEMP", L"TMP"};
    bool written[2] = {false, false};
    std::vector<wchar_t> result;
    const auto append = [&result](const wchar_t* text) {
        result.insert(result.end(), text, text + std::wcslen(text));
    };
    const auto appendVariable = [&](size_t i) {
        append(kNames[i]);
        append(L"=");
        append(folder);
        result.push_back(L'\0');
        written[i] = true;
    };
    for (const wchar_t* entry = block; block && *entry; entry += std::wcslen(entry) + 1) {
        bool replaced = false;
        for (size_t i = 0; i < 2; ++i) {
            if (!SetsVariable(entry, kNames[i])) continue;
            // The first of a name keeps its place with the new value; a second of the same name
            // (in another letter case) goes.
            if (!written[i]) appendVariable(i);
            replaced = true;
        }
        if (replaced) continue;
        append(entry);
        result.push_back(L'\0');
    }
    // One the user's block did not have comes at the end.
    for (size_t i = 0; i < 2; ++i)
        if (!written[i]) appendVariable(i);
    result.push_back(L'\0');
    return result;
}

bool CreateElevatedProcessAsUser(const ATL::CAccessToken& token, const wchar_t* path,
                                 const wchar_t* parameters, const wchar_t* tempFolder,
                                 System::ScopedHandle* process)
{
    System::VistaAccessToken working;
    if (!token.CreatePrimaryToken(&working, MAXIMUM_ALLOWED)) return false;

    ATL::CSid user;
    if (!GetTokenUserSid(working.GetHandle(), user)) return false;
    LOG_DETAIL(L"CreateElevatedProcessAsUser: user account %s", AccountName(user).c_str());

    const bool vistaOrLater = IsOsVersion(OsVersion_Vista, true);
    if (vistaOrLater) {
        TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
        if (!working.GetElevationType(&type)) return false;
        // A filtered administrator's installer runs with the full half of the split token.
        if (type == TokenElevationTypeLimited) {
            ATL::CAccessToken linked;
            if (!working.GetLinkedToken(linked)) return false;
            working.Attach(linked.Detach());
        }
    }

    ATL::CTokenPrivileges privileges;
    GetPrivilegesToDelete(privileges);
    System::VistaAccessToken restricted;
    if (!working.CreateRestrictedToken(&restricted, ATL::CTokenGroups(), ATL::CTokenGroups(), privileges))
        return false;
    // A LocalSystem token runs at System integrity; the installer gets High, as an elevated user.
    if (vistaOrLater && !restricted.SetIntegrityLevel(ATL::Sids::HighIntegrity())) return false;

    std::wstring commandLine = L"\"";
    commandLine += path ? path : L"";
    commandLine += L"\" ";
    commandLine += parameters ? parameters : L"";
    LOG_DETAIL(L"CreateElevatedProcessAsUser: command [%s]", commandLine.c_str());

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    wchar_t desktop[] = L"winsta0\\default";
    startup.lpDesktop = desktop;

    ScopedEnvironmentBlock environment;
    // The installer gets the environment of its own user, not the service's.
    if (!::CreateEnvironmentBlock(environment.Receive(), restricted.GetHandle(), FALSE)) return false;
    std::vector<wchar_t> replaced;
    if (tempFolder && *tempFolder)
        replaced = EnvironmentWithTempFolder(static_cast<const wchar_t*>(environment.Get()), tempFolder);
    void* block = replaced.empty() ? environment.Get() : replaced.data();

    // CreateProcessAsUser may write into the command line.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    PROCESS_INFORMATION created = {};
    const BOOL made =
        ::CreateProcessAsUserW(restricted.GetHandle(), nullptr, writable.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, block,
                               nullptr, &startup, &created);
    const DWORD error = ::GetLastError();
    environment.Close();
    if (!made) {
        LOG_ERROR(L"CreateElevatedProcessAsUser: failed to CreateProcessAsUser [error=%d]", error);
        ::SetLastError(error);
        return false;
    }
    // The installer is not waited for: its handles go as soon as its id is logged, unless the
    // caller keeps the process's to learn when it has ended.
    System::ScopedHandle processHandle(created.hProcess);
    System::ScopedHandle threadHandle(created.hThread);
    LOG_INFO(L"CreateElevatedProcessAsUser: CreateProcessAsUser pid=%d", created.dwProcessId);
    if (process) *process = std::move(processHandle);
    return true;
}

bool CreateElevatedProcessAsConsoleUser(const ATL::CAccessToken& consoleToken, const wchar_t* path,
                                        const wchar_t* parameters, System::ScopedHandle* process)
{
    return CreateElevatedProcessAsUser(consoleToken, path, parameters, nullptr, process);
}

bool CreateElevatedProcessAsLocalSystemUser(const wchar_t* path, const wchar_t* parameters,
                                            const wchar_t* tempFolder, System::ScopedHandle* process)
{
    const DWORD sessionId = SecurityCalls().getActiveConsoleSessionId();
    if (sessionId == kNoConsoleSession) return NoConsoleSession();
    LOG_DETAIL(L"CreateElevatedProcessAsLocalSystemUser: ActiveConsoleSessionId=%d]", sessionId);

    System::VistaAccessToken token;
    if (!GetLocalSystemTokenInSession(token, sessionId)) return false;
    ATL::CSid user;
    if (!GetTokenUserSid(token.GetHandle(), user)) return false;
    if (!(user == ATL::Sids::System())) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return CreateElevatedProcessAsUser(token, path, parameters, tempFolder, process);
}

bool GetLocalSystemTokenInSession(ATL::CAccessToken& token, DWORD sessionId)
{
    std::vector<DWORD> processIds;
    if (!FindProcessesOfUsers({ATL::Sids::System()}, processIds, L"winlogon.exe")) return false;

    for (DWORD processId : processIds) {
        DWORD processSession = 0;
        if (!SecurityCalls().processIdToSessionId(processId, &processSession)) return false;
        if (processSession != sessionId) continue;

        ATL::CAccessToken processToken;
        {
            System::ScopedHandle process(
                ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
            if (!process) return false;
            if (!processToken.GetProcessToken(TOKEN_ALL_ACCESS, process.Get())) return false;
        }
        return processToken.CreatePrimaryToken(&token, TOKEN_ALL_ACCESS);
    }
    // No winlogon of LocalSystem in that session: nothing to take the token from.
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
}

bool FindProcessesOfUsers(const std::vector<ATL::CSid>& users, std::vector<DWORD>& processIds,
                          const wchar_t* imageName)
{
    // Opening other users' processes, LocalSystem's winlogon among them, needs the debug privilege.
    ScopedDebugPrivilege debugPrivilege;
    if (!debugPrivilege.Opened()) return false;

    processIds.clear();
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!SecurityCalls().enumProcesses(ids, sizeof(ids), &bytes)) return false;

    const bool anyName = !imageName || !*imageName;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        ATL::CSid user;
        if (!GetProcessUserSid(ids[i], user)) continue;
        std::wstring image;
        if (!GetProcessImagePath(ids[i], image)) continue;
        if (!image.empty()) {
            std::vector<wchar_t> fileName(image.begin(), image.end());
            fileName.push_back(L'\0');
            ::PathStripPathW(fileName.data());
            image = fileName.data();
        }
        bool wanted = false;
        for (const ATL::CSid& candidate : users) wanted = wanted || candidate == user;
        if (!wanted) continue;
        if (!anyName && ::_wcsicmp(image.c_str(), imageName) != 0) continue;
        processIds.push_back(ids[i]);
    }
    return true;
}

bool GetProcessUserSid(DWORD processId, ATL::CSid& sid)
{
    System::ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) return false;
    ATL::CAccessToken token;
    if (!token.GetProcessToken(TOKEN_QUERY, process.Get())) return false;
    return GetTokenUserSid(token.GetHandle(), sid);
}

bool GetProcessImagePath(DWORD processId, std::wstring& path)
{
    System::ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) return false;
    wchar_t devicePath[520];
    const DWORD chars = SecurityCalls().getProcessImageFileName(process.Get(), devicePath, 520);
    if (chars == 0) return false;
    return DevicePathToDrivePath(devicePath, path);
}

bool DevicePathToDrivePath(const wchar_t* devicePath, std::wstring& drivePath)
{
    drivePath.clear();
    wchar_t drives[261] = L"";
    const DWORD driveChars = ::GetLogicalDriveStringsW(260, drives);
    if (driveChars == 0) return false;
    if (driveChars > 260) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    const size_t pathChars = std::wcslen(devicePath);
    for (const wchar_t* drive = drives; *drive; drive += std::wcslen(drive) + 1) {
        const wchar_t driveName[3] = {drive[0], L':', L'\0'};
        wchar_t deviceName[260] = L"";
        if (!::QueryDosDeviceW(driveName, deviceName, 260)) return false;
        const size_t deviceChars = std::wcslen(deviceName);
        if (deviceChars == 0 || deviceChars > pathChars) continue;
        if (::_wcsnicmp(devicePath, deviceName, deviceChars) != 0) continue;
        // The device name must end where a path element ends: \Device\HarddiskVolume1 is not the
        // device of \Device\HarddiskVolume10\x.
        if (devicePath[deviceChars] != L'\0' && devicePath[deviceChars] != L'\\') continue;
        drivePath = driveName;
        drivePath += devicePath + deviceChars;
        return true;
    }
    ::SetLastError(ERROR_INVALID_DRIVE);
    return false;
}
