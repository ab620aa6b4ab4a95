// The administrator test and its parts, the privileges a launched installer loses, the console
// user's token and the Vista-era token operations. Wine's own token (an elevated administrator,
// elevation type full, with a linked limited token) runs for real; the other kinds of user come
// from the stand-in, each case saying what Wine cannot show.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TokensTestSupport.h"
#include "platform/system/ScopedHolder.h"
#include "security/AccessTokens.h"
#include "security/VistaAccessToken.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Narrow;
using TokensTest::Facts;
using TokensTest::FakeSecurityFacts;
using TokensTest::PrivilegeEnabled;
using TokensTest::ProcessUserSid;

constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;

ATL::CAccessToken ProcessToken(DWORD access = TOKEN_ALL_ACCESS)
{
    ATL::CAccessToken token;
    EXPECT_TRUE(token.GetProcessToken(access)) << "OpenProcessToken [" << ::GetLastError() << "]";
    return token;
}

bool ThreadImpersonates()
{
    ATL::CAccessToken token;
    return token.GetThreadToken(TOKEN_QUERY) || ::GetLastError() != ERROR_NO_TOKEN;
}

std::wstring PrivilegeName(const LUID& luid)
{
    wchar_t name[128];
    DWORD chars = 128;
    LUID copy = luid;
    return ::LookupPrivilegeNameW(nullptr, &copy, name, &chars) ? name : L"(no name)";
}

TEST(AccessTokens, PrivilegesToDeleteFollowTheTableAndSkipUnknownNames)
{
    struct Row {
        const wchar_t* name;
        bool knownToWine;  // Wine 8 knows 27 of the 33
    };
    const Row table[] = {
        {L"SeCreateTokenPrivilege", true},
        {L"SeAssignPrimaryTokenPrivilege", true},
        {L"SeLockMemoryPrivilege", true},
        {L"SeIncreaseQuotaPrivilege", true},
        {L"SeUnsolicitedInputPrivilege", false},
        {L"SeMachineAccountPrivilege", true},
        {L"SeTcbPrivilege", true},
        {L"SeSecurityPrivilege", true},
        {L"SeTakeOwnershipPrivilege", true},
        {L"SeLoadDriverPrivilege", true},
        {L"SeSystemProfilePrivilege", true},
        {L"SeSystemtimePrivilege", true},
        {L"SeProfileSingleProcessPrivilege", true},
        {L"SeIncreaseBasePriorityPrivilege", true},
        {L"SeCreatePagefilePrivilege", true},
        {L"SeCreatePermanentPrivilege", true},
        {L"SeBackupPrivilege", true},
        {L"SeRestorePrivilege", true},
        {L"SeDebugPrivilege", true},
        {L"SeAuditPrivilege", true},
        {L"SeSystemEnvironmentPrivilege", true},
        {L"SeRemoteShutdownPrivilege", true},
        {L"SeUndockPrivilege", true},
        {L"SeSyncAgentPrivilege", true},
        {L"SeEnableDelegationPrivilege", true},
        {L"SeManageVolumePrivilege", true},
        {L"SeImpersonatePrivilege", true},
        {L"SeCreateGlobalPrivilege", true},
        {L"SeTrustedCredManAccessPrivilege", false},
        {L"SeRelabelPrivilege", false},
        {L"SeIncreaseWorkingSetPrivilege", false},
        {L"SeTimeZonePrivilege", false},
        {L"SeCreateSymbolicLinkPrivilege", false},
    };
    static_assert(sizeof(table) / sizeof(table[0]) == 33, "the 33 names");

    std::vector<std::wstring> expected;
    for (const Row& row : table) {
        LUID luid = {};
        EXPECT_EQ(row.knownToWine, ::LookupPrivilegeValueW(nullptr, row.name, &luid) != FALSE)
            << Narrow(row.name) << ": the table's view of what this Wine knows";
        if (row.knownToWine) expected.push_back(row.name);
    }

    ATL::CTokenPrivileges privileges;
    ASSERT_TRUE(GetPrivilegesToDelete(privileges));
    std::vector<LUID> luids;
    std::vector<DWORD> attributes;
    privileges.GetLuidsAndAttributes(&luids, &attributes);
    std::vector<std::wstring> names;
    for (const LUID& luid : luids) names.push_back(PrivilegeName(luid));
    EXPECT_EQ(expected, names) << "the known names, in the table's order";
    EXPECT_EQ(std::vector<DWORD>(expected.size(), 0), attributes) << "every entry with attributes 0";
    EXPECT_EQ(expected.size(), privileges.GetCount());
}

// For real: Wine's token is an elevated administrator's.
TEST(AccessTokens, IsTokenMemberOfAsksForTheTokensUser)
{
    struct Case {
        const char* group;
        ATL::CSid sid;
        bool member;
    };
    const Case cases[] = {
        {"Administrators", ATL::Sids::Admins(), true},
        {"Users", ATL::Sids::Users(), true},
        {"Interactive", ATL::Sids::Interactive(), true},
        {"LocalSystem", ATL::Sids::System(), false},
    };
    // A primary token: the check works on an impersonation copy of it.
    ATL::CAccessToken token = ProcessToken(TOKEN_QUERY | TOKEN_DUPLICATE);
    for (const Case& c : cases) {
        bool member = !c.member;
        EXPECT_EQ(S_OK, IsTokenMemberOf(token, c.sid, &member)) << c.group;
        EXPECT_EQ(c.member, member) << c.group;
    }
}

TEST(AccessTokens, IsTokenMemberOfReportsTheErrorOfACopyThatCannotBeMade)
{
    struct Case {
        const char* why;
        DWORD access;  // 0: no token at all
        HRESULT expected;
    };
    const Case cases[] = {
        {"a token opened without TOKEN_DUPLICATE", TOKEN_QUERY, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {"no token", 0, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)},
    };
    for (const Case& c : cases) {
        ATL::CAccessToken token;
        if (c.access) token = ProcessToken(c.access);
        bool member = true;
        EXPECT_EQ(c.expected, IsTokenMemberOf(token, ATL::Sids::Admins(), &member)) << c.why;
        EXPECT_TRUE(member) << c.why << ": the answer is left alone";
    }
}

// The kinds of console user, through the stand-in: Wine's only user is an elevated administrator,
// so a standard user, a UAC-filtered administrator, an administrator with UAC off and an XP system
// with no elevation type cannot be had there.
TEST(AccessTokens, AdministratorTestForEachKindOfUser)
{
    struct Case {
        const char* who;
        Facts::Version version;
        bool userIsAdmin;
        DWORD elevationType;
        bool linkedIsAdmin;
        bool expected;
        int elevationReads;  // 0 before Vista
        int linkedReads;     // only for a limited token
    };
    const Case cases[] = {
        {"a standard user", {kNt, 6, 1}, false, TokenElevationTypeDefault, false, false, 1, 0},
        {"a UAC-filtered administrator", {kNt, 6, 1}, false, TokenElevationTypeLimited, true, true, 1, 1},
        {"a limited token whose full half is no administrator",
         {kNt, 6, 1},
         false,
         TokenElevationTypeLimited,
         false,
         false,
         1,
         1},
        {"an administrator with UAC off", {kNt, 6, 1}, true, TokenElevationTypeDefault, false, true, 1, 0},
        {"an elevated administrator", {kNt, 10, 0}, true, TokenElevationTypeFull, false, true, 1, 0},
        {"an administrator on XP", {kNt, 5, 1}, true, TokenElevationTypeDefault, false, true, 0, 0},
        {"a standard user on XP", {kNt, 5, 1}, false, TokenElevationTypeLimited, true, false, 0, 0},
        {"an unknown version counts as before Vista",
         {kNt, 5, 3},
         false,
         TokenElevationTypeLimited,
         true,
         false,
         0,
         0},
    };
    ATL::CAccessToken linked = TokensTest::MakeMarkedLinkedToken();
    ATL::CAccessToken user = ProcessToken();
    for (const Case& c : cases) {
        Facts facts;
        facts.version = c.version;
        facts.userIsAdmin = c.userIsAdmin;
        facts.elevationType = c.elevationType;
        facts.linkedToken = linked.GetHandle();
        facts.linkedIsAdmin = c.linkedIsAdmin;
        FakeSecurityFacts fake(facts);

        bool admin = !c.expected;
        EXPECT_EQ(S_OK, IsAdministratorToken(user, &admin)) << c.who;
        EXPECT_EQ(c.expected, admin) << c.who;
        EXPECT_EQ(c.elevationReads, fake.observed().elevationTypeReads) << c.who;
        EXPECT_EQ(c.linkedReads, fake.observed().linkedTokenReads) << c.who;
        EXPECT_EQ(std::vector<bool>(c.linkedReads, true), fake.observed().impersonatingAtLinkedCheck)
            << c.who << ": the linked token is checked while the thread impersonates the user";
        EXPECT_FALSE(ThreadImpersonates()) << c.who << ": the impersonation has ended";
    }
}

// For real: Wine's token is in Administrators, elevation type full.
TEST(AccessTokens, WinesOwnTokenIsAnAdministrators)
{
    ATL::CAccessToken token = ProcessToken();
    bool limited = true;
    EXPECT_EQ(S_OK, IsLimitedAdminToken(token, &limited));
    EXPECT_FALSE(limited) << "the full half of the split token is not the limited one";
    bool admin = false;
    EXPECT_EQ(S_OK, IsAdministratorToken(token, &admin));
    EXPECT_TRUE(admin);
    EXPECT_FALSE(ThreadImpersonates());
}

// Failures inside the test, through the stand-in (Wine's calls do not fail on its own token).
TEST(AccessTokens, AFailedStepOfTheAdministratorTestIsReportedAndEndsTheImpersonation)
{
    struct Case {
        const char* step;
        std::optional<DWORD> userMembershipError;
        std::optional<DWORD> elevationTypeError;
        std::optional<DWORD> linkedTokenError;
        std::optional<DWORD> linkedMembershipError;
        HRESULT expected;
        int linkedChecks;  // membership checks of the linked token, all while impersonating
    };
    const Case cases[] = {
        {"the membership check", ERROR_ACCESS_DENIED, {}, {}, {}, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0},
        // A failure must not read as success: with no error left behind, the result is E_FAIL.
        {"a membership check that fails without an error", 0, {}, {}, {}, E_FAIL, 0},
        {"the elevation type",
         {},
         ERROR_INVALID_PARAMETER,
         {},
         {},
         HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
         0},
        {"the linked token",
         {},
         {},
         ERROR_NO_SUCH_LOGON_SESSION,
         {},
         HRESULT_FROM_WIN32(ERROR_NO_SUCH_LOGON_SESSION),
         0},
        {"the linked token's membership",
         {},
         {},
         {},
         ERROR_BAD_IMPERSONATION_LEVEL,
         HRESULT_FROM_WIN32(ERROR_BAD_IMPERSONATION_LEVEL),
         1},
    };
    ATL::CAccessToken linked = TokensTest::MakeMarkedLinkedToken();
    ATL::CAccessToken user = ProcessToken();
    for (const Case& c : cases) {
        Facts facts;
        facts.version = Facts::Version{kNt, 6, 1};
        facts.userIsAdmin = false;
        facts.elevationType = TokenElevationTypeLimited;
        facts.linkedToken = linked.GetHandle();
        facts.linkedIsAdmin = true;
        facts.userMembershipError = c.userMembershipError;
        facts.elevationTypeError = c.elevationTypeError;
        facts.linkedTokenError = c.linkedTokenError;
        facts.linkedMembershipError = c.linkedMembershipError;
        FakeSecurityFacts fake(facts);

        bool admin = true;
        EXPECT_EQ(c.expected, IsAdministratorToken(user, &admin)) << c.step;
        EXPECT_TRUE(admin) << c.step << ": the answer is written only on success";
        EXPECT_EQ(std::vector<bool>(c.linkedChecks, true), fake.observed().impersonatingAtLinkedCheck)
            << c.step;
        EXPECT_FALSE(ThreadImpersonates()) << c.step << ": the impersonation has ended";
    }
}

// For real: Wine's console session is 1 and its user token is the caller's.
TEST(AccessTokens, ConsoleUserTokenIsTheSessionUsers)
{
    ATL::CAccessToken token;
    ASSERT_TRUE(GetConsoleUserToken(token)) << ::GetLastError();
    ATL::CSid user;
    ASSERT_TRUE(token.GetUser(&user));
    EXPECT_EQ(Narrow(ProcessUserSid()), Narrow(user.Sid()));
    TOKEN_TYPE type = TokenImpersonation;
    DWORD bytes = 0;
    ASSERT_TRUE(::GetTokenInformation(token.GetHandle(), TokenType, &type, sizeof(type), &bytes));
    EXPECT_EQ(TokenPrimary, type);
}

// Through the stand-in: under Wine a session is always attached to the console and someone is
// always logged on there.
TEST(AccessTokens, NoConsoleUserTokenWithoutSessionOrUser)
{
    struct Case {
        const char* why;
        std::optional<DWORD> session;
        std::optional<DWORD> queryError;
        DWORD lastError;
    };
    const Case cases[] = {
        {"no session attached to the console", 0xFFFFFFFF, {}, ERROR_NO_SUCH_LOGON_SESSION},
        {"nobody logged on at the console", {}, ERROR_NO_TOKEN, ERROR_NO_TOKEN},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.consoleSession = c.session;
        facts.queryUserTokenError = c.queryError;
        FakeSecurityFacts fake(facts);
        ATL::CAccessToken token;
        ::SetLastError(0);
        EXPECT_FALSE(GetConsoleUserToken(token)) << c.why;
        EXPECT_EQ(c.lastError, ::GetLastError()) << c.why;
        EXPECT_EQ(nullptr, token.GetHandle()) << c.why;
    }
}

// For real: Wine's process token is the full half (2) of a split token whose other half is limited.
TEST(VistaAccessToken, ReadsElevationTypeAndLinkedToken)
{
    System::VistaAccessToken token;
    token.Attach(ProcessToken().Detach());
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    ASSERT_TRUE(token.GetElevationType(&type));
    EXPECT_EQ(TokenElevationTypeFull, type);

    System::VistaAccessToken linked;
    ASSERT_TRUE(token.GetLinkedToken(linked)) << ::GetLastError();
    ASSERT_NE(nullptr, linked.GetHandle());
    ASSERT_TRUE(linked.GetElevationType(&type));
    EXPECT_EQ(TokenElevationTypeLimited, type);

    // A read that fails leaves the receiving object empty, not holding its old token.
    System::VistaAccessToken empty;
    EXPECT_FALSE(empty.GetElevationType(&type));
    EXPECT_FALSE(empty.GetLinkedToken(linked));
    EXPECT_EQ(nullptr, linked.GetHandle());
}

// Through the table, which sees what is asked: Wine accepts any integrity level and keeps the
// token's own.
TEST(VistaAccessToken, SetIntegrityLevelAsksForAMandatoryLabel)
{
    FakeSecurityFacts fake(Facts{});
    System::VistaAccessToken token;
    ATL::CAccessToken process = ProcessToken();
    ASSERT_TRUE(process.CreatePrimaryToken(&token));
    ASSERT_TRUE(token.SetIntegrityLevel(ATL::Sids::HighIntegrity()));
    ASSERT_EQ(1u, fake.observed().integrityChanges.size());
    const auto& change = fake.observed().integrityChanges[0];
    EXPECT_EQ("S-1-16-12288", Narrow(change.label));
    EXPECT_EQ(static_cast<DWORD>(SE_GROUP_INTEGRITY), change.attributes);
    EXPECT_EQ(sizeof(TOKEN_MANDATORY_LABEL), change.bytes) << "the label structure alone";

    fake.facts().setTokenInformationError = ERROR_PRIVILEGE_NOT_HELD;
    ::SetLastError(0);
    EXPECT_FALSE(token.SetIntegrityLevel(ATL::Sids::HighIntegrity()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD), ::GetLastError());
}

}  // namespace
