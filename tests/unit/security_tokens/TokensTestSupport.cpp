#include "TokensTestSupport.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/system/ScopedHolder.h"
#include "security/AccessTokens.h"
#include "security/ProcessLaunch.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace TokensTest {

namespace {

Facts g_facts;
Observed g_observed;
SecurityApi g_real;
const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_security_tokens.log");

bool Fail(DWORD error)
{
    ::SetLastError(error);
    return false;
}

DWORD TokenId(HANDLE token)
{
    TOKEN_STATISTICS statistics = {};
    DWORD bytes = 0;
    if (!g_real.getTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &bytes))
        return 0;
    return statistics.TokenId.LowPart;
}

// The mark of MakeMarkedLinkedToken: Users deny-only.
bool IsMarkedLinkedToken(HANDLE token)
{
    DWORD bytes = 0;
    g_real.getTokenInformation(token, TokenGroups, nullptr, 0, &bytes);
    std::vector<DWORD> buffer(bytes / sizeof(DWORD) + 1);
    if (!g_real.getTokenInformation(token, TokenGroups, buffer.data(), bytes, &bytes)) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    const ATL::CSid users = ATL::Sids::Users();
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if ((groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
            ATL::CSid(groups->Groups[i].Sid) == users)
            return true;
    }
    return false;
}

BOOL WINAPI FakeGetVersionEx(OSVERSIONINFOW* info)
{
    ++g_observed.versionQueries;
    if (!g_facts.version) return g_real.getVersionEx(info);
    if (!*g_facts.version) return Fail(ERROR_INVALID_PARAMETER);
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    info->dwPlatformId = (*g_facts.version)->platform;
    info->dwMajorVersion = (*g_facts.version)->major;
    info->dwMinorVersion = (*g_facts.version)->minor;
    info->dwBuildNumber = 0;
    info->szCSDVersion[0] = L'\0';
    return TRUE;
}

DWORD WINAPI FakeGetActiveConsoleSessionId()
{
    return g_facts.consoleSession ? *g_facts.consoleSession : g_real.getActiveConsoleSessionId();
}

BOOL WINAPI FakeQueryUserToken(ULONG sessionId, HANDLE* token)
{
    if (g_facts.queryUserTokenError) return Fail(*g_facts.queryUserTokenError);
    return g_real.queryUserToken(sessionId, token);
}

BOOL WINAPI FakeGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD bytes,
                                    DWORD* returnedBytes)
{
    if (infoClass == TokenElevationType) {
        ++g_observed.elevationTypeReads;
        if (g_facts.elevationTypeError) return Fail(*g_facts.elevationTypeError);
        if (g_facts.elevationType) {
            *returnedBytes = sizeof(DWORD);
            if (bytes < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            *static_cast<DWORD*>(info) = *g_facts.elevationType;
            return TRUE;
        }
    }
    if (infoClass == TokenLinkedToken) {
        ++g_observed.linkedTokenReads;
        if (g_facts.linkedTokenError) return Fail(*g_facts.linkedTokenError);
        if (g_facts.linkedToken) {
            *returnedBytes = sizeof(TOKEN_LINKED_TOKEN);
            if (bytes < sizeof(TOKEN_LINKED_TOKEN)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            HANDLE copy = nullptr;
            // The caller owns what it receives, as with the OS's linked token.
            if (!::DuplicateHandle(::GetCurrentProcess(), g_facts.linkedToken, ::GetCurrentProcess(), &copy,
                                   0, FALSE, DUPLICATE_SAME_ACCESS))
                return FALSE;
            static_cast<TOKEN_LINKED_TOKEN*>(info)->LinkedToken = copy;
            return TRUE;
        }
    }
    if (infoClass == TokenUser &&
        (g_facts.everyTokenIsSystem || g_facts.systemTokenIds.count(TokenId(token)) != 0)) {
        const ATL::CSid system = ATL::Sids::System();
        const DWORD sidBytes = ::GetLengthSid(const_cast<SID*>(system.GetPSID()));
        *returnedBytes = sizeof(TOKEN_USER) + sidBytes;
        if (!info || bytes < *returnedBytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
        auto* user = static_cast<TOKEN_USER*>(info);
        user->User.Sid = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
        user->User.Attributes = 0;
        std::memcpy(user->User.Sid, system.GetPSID(), sidBytes);
        return TRUE;
    }
    return g_real.getTokenInformation(token, infoClass, info, bytes, returnedBytes);
}

BOOL WINAPI FakeSetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD bytes)
{
    if (infoClass == TokenIntegrityLevel) {
        const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(info);
        g_observed.integrityChanges.push_back(
            Observed::IntegrityChange{ATL::CSid(label->Label.Sid).Sid(), label->Label.Attributes, bytes});
        if (g_facts.setTokenInformationError) return Fail(*g_facts.setTokenInformationError);
    }
    return g_real.setTokenInformation(token, infoClass, info, bytes);
}

BOOL WINAPI FakeCheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember)
{
    ++g_observed.membershipChecks;
    const bool admins = ATL::CSid(sid) == ATL::Sids::Admins();
    if (admins && IsMarkedLinkedToken(token)) {
        HANDLE threadToken = nullptr;
        const bool impersonating =
            ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken) != FALSE;
        System::ScopedHandle owner(threadToken);
        g_observed.impersonatingAtLinkedCheck.push_back(impersonating);
        if (g_facts.linkedMembershipError) return Fail(*g_facts.linkedMembershipError);
        if (g_facts.linkedIsAdmin) {
            *isMember = *g_facts.linkedIsAdmin;
            return TRUE;
        }
    } else if (admins) {
        if (g_facts.userMembershipError) return Fail(*g_facts.userMembershipError);
        if (g_facts.userIsAdmin) {
            *isMember = *g_facts.userIsAdmin;
            return TRUE;
        }
    }
    return g_real.checkTokenMembership(token, sid, isMember);
}

BOOL WINAPI FakeProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    g_observed.sessionQueries.push_back(processId);
    const auto found = g_facts.sessions.find(processId);
    if (found == g_facts.sessions.end()) return g_real.processIdToSessionId(processId, sessionId);
    if (!found->second) return Fail(ERROR_ACCESS_DENIED);
    *sessionId = *found->second;
    return TRUE;
}

BOOL WINAPI FakeEnumProcesses(DWORD* processIds, DWORD bytes, DWORD* returnedBytes)
{
    ATL::CAccessToken processToken;
    g_observed.debugPrivilegeAtEnumeration.push_back(
        processToken.GetProcessToken(TOKEN_QUERY) &&
        PrivilegeEnabled(processToken.GetHandle(), SE_DEBUG_NAME));
    return g_real.enumProcesses(processIds, bytes, returnedBytes);
}

DWORD WINAPI FakeGetProcessImageFileName(HANDLE process, wchar_t* fileName, DWORD chars)
{
    if (g_facts.imagesWithoutDrive.count(::GetProcessId(process)) != 0) {
        const wchar_t path[] = L"\\Device\\HarddiskVolume77\\Welko\\winlogon.exe";
        if (chars < sizeof(path) / sizeof(path[0])) return 0;
        std::memcpy(fileName, path, sizeof(path));
        return sizeof(path) / sizeof(path[0]) - 1;
    }
    return g_real.getProcessImageFileName(process, fileName, chars);
}

std::wstring ProgramsFolder()
{
    return TestSupport::ExecutableFolder() + L"\\security-tokens-helpers";
}

}  // namespace

FakeSecurityFacts::FakeSecurityFacts(const Facts& facts) : m_override(SecurityCalls())
{
    g_real = m_override.Saved();
    g_facts = facts;
    g_observed = Observed();
    SecurityCalls() = SecurityApi{FakeGetVersionEx,           FakeGetActiveConsoleSessionId,
                                  FakeQueryUserToken,         FakeGetTokenInformation,
                                  FakeSetTokenInformation,    FakeCheckTokenMembership,
                                  FakeProcessIdToSessionId,   FakeEnumProcesses,
                                  FakeGetProcessImageFileName};
    ForgetOsVersionClass();
}

FakeSecurityFacts::~FakeSecurityFacts()
{
    m_override.Restore();
    ForgetOsVersionClass();
    g_facts = Facts();
}

Facts& FakeSecurityFacts::facts()
{
    return g_facts;
}

const Observed& FakeSecurityFacts::observed() const
{
    return g_observed;
}

ATL::CAccessToken MakeMarkedLinkedToken()
{
    ATL::CAccessToken process;
    ATL::CAccessToken marked;
    ATL::CTokenGroups disable;
    disable.Add(ATL::Sids::Users(), 0);
    if (!process.GetProcessToken(TOKEN_ALL_ACCESS) ||
        !process.CreateRestrictedToken(&marked, disable, ATL::CTokenGroups()))
        ADD_FAILURE() << "making the marked linked token [" << ::GetLastError() << "]";
    return marked;
}

StagedProgram::StagedProgram(const std::wstring& name)
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    m_folder = std::wstring(temp) + L"welko-tokens-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(reinterpret_cast<UINT_PTR>(this));
    ::CreateDirectoryW(m_folder.c_str(), nullptr);
    m_path = m_folder + L"\\" + name;
    if (!::CopyFileW(HelperPath(L"security_tokens_report_child.exe").c_str(), m_path.c_str(), FALSE))
        ADD_FAILURE() << "staging " << TestSupport::Narrow(m_path) << " [" << ::GetLastError() << "]";
}

StagedProgram::~StagedProgram()
{
    ::DeleteFileW((m_path + L".report").c_str());
    ::DeleteFileW((m_path + L".report.part").c_str());
    // A program that just ended may hold its image a moment longer.
    for (int i = 0; i < 50 && !::DeleteFileW(m_path.c_str()) && TestSupport::FileExists(m_path); ++i)
        ::Sleep(100);
    ::RemoveDirectoryW(m_folder.c_str());
}

bool StagedProgram::HasReport() const
{
    return TestSupport::FileExists(m_path + L".report");
}

std::optional<std::multimap<std::wstring, std::wstring>> StagedProgram::WaitForReport(DWORD timeoutMs) const
{
    const DWORD start = ::GetTickCount();
    while (!HasReport()) {
        if (::GetTickCount() - start > timeoutMs) return std::nullopt;
        ::Sleep(50);
    }
    std::multimap<std::wstring, std::wstring> report;
    const std::wstring text = TestSupport::ReadUtf16File(m_path + L".report");
    size_t start_ = 0;
    while (start_ < text.size()) {
        size_t end = text.find(L"\r\n", start_);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = text.substr(start_, end - start_);
        const size_t equals = line.find(L'=');
        if (equals != std::wstring::npos) report.emplace(line.substr(0, equals), line.substr(equals + 1));
        start_ = end + 2;
    }
    // The reporter ends by itself at once; one that does not is ended here, by its id.
    const auto pid = report.find(L"pid");
    if (pid != report.end()) {
        System::ScopedHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                                   static_cast<DWORD>(std::stoul(pid->second))));
        if (process && ::WaitForSingleObject(process.Get(), 5000) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.Get(), 0xDEAD);
            ::WaitForSingleObject(process.Get(), 5000);
        }
    }
    return report;
}

LingeringProcess::LingeringProcess(const std::wstring& name, const std::wstring& options) : m_program(name)
{
    std::wstring commandLine = L"\"" + m_program.Path() + L"\" --linger " + options;
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info)) {
        ADD_FAILURE() << "starting " << TestSupport::Narrow(m_program.Path()) << " [" << ::GetLastError()
                      << "]";
        return;
    }
    System::ScopedHandle(info.hThread).Close();
    m_process.Reset(info.hProcess);
    m_id = info.dwProcessId;
    // Reported means running with its options applied; 20 s covers a slow Wine start.
    const DWORD start = ::GetTickCount();
    while (!m_program.HasReport() && ::GetTickCount() - start < 20000) ::Sleep(50);
    m_started = m_program.HasReport();
    if (!m_started) ADD_FAILURE() << "no report from " << TestSupport::Narrow(m_program.Path());
}

LingeringProcess::~LingeringProcess()
{
    if (!m_process) return;
    ::TerminateProcess(m_process.Get(), 0xDEAD);
    ::WaitForSingleObject(m_process.Get(), 5000);
}

DWORD LingeringProcess::TokenId() const
{
    ATL::CAccessToken token;
    if (!token.GetProcessToken(TOKEN_QUERY, m_process.Get())) return 0;
    TOKEN_STATISTICS statistics = {};
    DWORD bytes = 0;
    if (!::GetTokenInformation(token.GetHandle(), TokenStatistics, &statistics, sizeof(statistics), &bytes))
        return 0;
    return statistics.TokenId.LowPart;
}

std::wstring ProcessUserSid()
{
    ATL::CAccessToken token;
    ATL::CSid user;
    if (!token.GetProcessToken(TOKEN_QUERY) || !token.GetUser(&user)) return L"(no user)";
    return user.Sid();
}

std::wstring HelperPath(const wchar_t* name)
{
    return ProgramsFolder() + L"\\" + name;
}

bool PrivilegeEnabled(HANDLE token, const wchar_t* name)
{
    LUID luid = {};
    if (!::LookupPrivilegeValueW(nullptr, name, &luid)) return false;
    DWORD bytes = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &bytes);
    std::vector<DWORD> buffer(bytes / sizeof(DWORD) + 1);
    if (!::GetTokenInformation(token, TokenPrivileges, buffer.data(), bytes, &bytes)) return false;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const LUID& entry = privileges->Privileges[i].Luid;
        if (entry.LowPart == luid.LowPart && entry.HighPart == luid.HighPart)
            return (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

std::vector<std::wstring> Values(const std::multimap<std::wstring, std::wstring>& report,
                                 const std::wstring& key)
{
    std::vector<std::wstring> values;
    const auto range = report.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}

bool LaunchAsConsoleUser(const wchar_t* path, const wchar_t* parameters)
{
    ATL::CAccessToken token;
    if (!GetConsoleUserToken(token)) return false;
    return CreateElevatedProcessAsConsoleUser(token, path, parameters, nullptr);
}

}  // namespace TokensTest
