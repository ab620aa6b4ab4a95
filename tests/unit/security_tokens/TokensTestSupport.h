// What the token and launch tests share: a stand-in for the OS facts Wine cannot produce, the
// helper programs the build puts beside the test executable, and the debug log's new lines.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/atl/CAccessToken.h"
#include "platform/system/ScopedHolder.h"
#include "security/SecurityApi.h"
#include "support/ScopedOverride.h"
#include "support/LogCapture.h"

namespace TokensTest {

// The facts a test sets; everything left unset is answered by the OS. Each entry names what Wine
// cannot show: its processes all run as one elevated user (S-1-5-21-0-0-0-1000, High integrity,
// elevation type full) in session 1, with no LocalSystem token and no winlogon.
struct Facts {
    struct Version {
        DWORD platform;
        DWORD major;
        DWORD minor;
    };
    // The version query's answer; nullopt in a set value means the query fails.
    std::optional<std::optional<Version>> version;
    std::optional<DWORD> consoleSession;
    std::optional<DWORD> queryUserTokenError;
    // The elevation type of every token, or the error of reading it.
    std::optional<DWORD> elevationType;
    std::optional<DWORD> elevationTypeError;
    // The linked token handed out (a copy of it per request), or the error of reading it.
    HANDLE linkedToken = nullptr;
    std::optional<DWORD> linkedTokenError;
    // Membership in Administrators of the user's own token and of the linked one (told apart by
    // linkedMark, a group that is deny-only in the linked token only), or the error of checking.
    std::optional<bool> userIsAdmin;
    std::optional<bool> linkedIsAdmin;
    std::optional<DWORD> userMembershipError;
    std::optional<DWORD> linkedMembershipError;
    // TokenUser: S-1-5-18 for every token, or for the tokens with these ids (TokenStatistics).
    bool everyTokenIsSystem = false;
    std::set<DWORD> systemTokenIds;
    std::optional<DWORD> setTokenInformationError;
    // Session of a process id: a value, or nullopt for "cannot be read" (ERROR_ACCESS_DENIED).
    std::map<DWORD, std::optional<DWORD>> sessions;
    // Process ids whose image lies on a volume without a drive letter.
    std::set<DWORD> imagesWithoutDrive;
};

// What the code asked while the stand-in was installed.
struct Observed {
    int versionQueries = 0;
    int elevationTypeReads = 0;
    int linkedTokenReads = 0;
    int membershipChecks = 0;
    // For each membership check of the linked token: whether the thread impersonated then.
    std::vector<bool> impersonatingAtLinkedCheck;
    struct IntegrityChange {
        std::wstring label;
        DWORD attributes;
        DWORD bytes;
    };
    std::vector<IntegrityChange> integrityChanges;
    std::vector<DWORD> sessionQueries;
    // For each enumeration: whether SeDebugPrivilege was enabled in the process token then.
    std::vector<bool> debugPrivilegeAtEnumeration;
};

// Installs the stand-in over SecurityCalls() for its lifetime and forgets the cached OS
// version class on both ends, so the next question asks the current table.
class FakeSecurityFacts {
public:
    explicit FakeSecurityFacts(const Facts& facts);
    ~FakeSecurityFacts();
    FakeSecurityFacts(const FakeSecurityFacts&) = delete;
    FakeSecurityFacts& operator=(const FakeSecurityFacts&) = delete;

    Facts& facts();
    const Observed& observed() const;

private:
    TestSupport::ScopedOverride<SecurityApi> m_override;
};

// The Users group (S-1-5-32-545) marks a linked token: it is deny-only there and nowhere else.
// The returned token is a primary copy of the process token with that mark.
ATL::CAccessToken MakeMarkedLinkedToken();

// A copy of the helper that reports how it was started, under name in a scratch folder.
class StagedProgram {
public:
    explicit StagedProgram(const std::wstring& name);
    ~StagedProgram();
    StagedProgram(const StagedProgram&) = delete;
    StagedProgram& operator=(const StagedProgram&) = delete;

    const std::wstring& Path() const { return m_path; }
    // The report's lines as key and value, once it exists (polled for at most timeoutMs). A
    // process that reported and did not end by itself within a few seconds is ended by its id.
    std::optional<std::multimap<std::wstring, std::wstring>> WaitForReport(DWORD timeoutMs) const;
    bool HasReport() const;

private:
    std::wstring m_folder;
    std::wstring m_path;
};

// A staged helper started with --linger (and the given extra options), waited for until it has
// reported, and ended by its handle when the object goes.
class LingeringProcess {
public:
    LingeringProcess(const std::wstring& name, const std::wstring& options = L"");
    ~LingeringProcess();
    LingeringProcess(const LingeringProcess&) = delete;
    LingeringProcess& operator=(const LingeringProcess&) = delete;

    bool Started() const { return m_started; }
    DWORD Id() const { return m_id; }
    // TokenStatistics.TokenId of its process token.
    DWORD TokenId() const;

private:
    StagedProgram m_program;
    System::ScopedHandle m_process;
    DWORD m_id = 0;
    bool m_started = false;
};

// The user SID of this process's token, in text form.
std::wstring ProcessUserSid();
// The helper folder the build made beside the test executable.
std::wstring HelperPath(const wchar_t* name);
// Whether the named privilege is enabled in token.
bool PrivilegeEnabled(HANDLE token, const wchar_t* name);
// The values of one key of a report.
std::vector<std::wstring> Values(const std::multimap<std::wstring, std::wstring>& report,
                                 const std::wstring& key);

// The debug-log lines written since the mark was taken (the run's log: its Texts()).
using LogMark = TestSupport::LogSince;

// The launch as the user logged on at the active console session, fetching that user's token
// itself (the job fetches it once for its administrator test and the launch).
bool LaunchAsConsoleUser(const wchar_t* path, const wchar_t* parameters);

}  // namespace TokensTest
