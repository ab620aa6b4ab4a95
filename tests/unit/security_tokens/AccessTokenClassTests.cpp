// Our stand-ins for ATL's token classes, checked through the OS's own readers: handle ownership,
// the privilege and group lists in the forms the token functions take, a restricted token that
// really lacks the deleted privileges, and enabling a privilege with its previous state put back.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TokensTestSupport.h"
#include "platform/atl/CAccessToken.h"
#include "support/TestSupport.h"

namespace {

using ATL::CAccessToken;
using ATL::CTokenGroups;
using ATL::CTokenPrivileges;
using TestSupport::Narrow;
using TokensTest::PrivilegeEnabled;

bool IsOpenHandle(HANDLE handle)
{
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

std::vector<std::wstring> PrivilegeNames(HANDLE token)
{
    std::vector<std::wstring> names;
    DWORD bytes = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &bytes);
    std::vector<DWORD> buffer(bytes / sizeof(DWORD) + 1);
    if (!::GetTokenInformation(token, TokenPrivileges, buffer.data(), bytes, &bytes)) {
        ADD_FAILURE() << "TokenPrivileges [" << ::GetLastError() << "]";
        return names;
    }
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        wchar_t name[128];
        DWORD chars = 128;
        LUID luid = privileges->Privileges[i].Luid;
        names.push_back(::LookupPrivilegeNameW(nullptr, &luid, name, &chars) ? name : L"(no name)");
    }
    return names;
}

bool Has(const std::vector<std::wstring>& names, const wchar_t* name)
{
    for (const std::wstring& n : names)
        if (n == name) return true;
    return false;
}

TEST(CAccessTokenTest, OwnsOneTokenAndClosesItKeepingTheLastError)
{
    CAccessToken token;
    EXPECT_EQ(nullptr, token.GetHandle());
    ASSERT_TRUE(token.GetProcessToken(TOKEN_QUERY | TOKEN_DUPLICATE));
    const HANDLE first = token.GetHandle();
    ASSERT_TRUE(IsOpenHandle(first));

    CAccessToken moved(std::move(token));
    EXPECT_EQ(nullptr, token.GetHandle()) << "moved from";
    EXPECT_EQ(first, moved.GetHandle());

    HANDLE second = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &second));
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    moved.Attach(second);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError()) << "closing keeps the last error";
    EXPECT_FALSE(IsOpenHandle(first)) << "Attach closes the token it held";
    EXPECT_EQ(second, moved.GetHandle());

    const HANDLE detached = moved.Detach();
    EXPECT_EQ(nullptr, moved.GetHandle());
    EXPECT_TRUE(IsOpenHandle(detached)) << "Detach gives the token up without closing it";
    moved.Attach(detached);
    {
        CAccessToken scoped(std::move(moved));
    }
    EXPECT_FALSE(IsOpenHandle(detached)) << "the destructor closes the token";
}

TEST(CAccessTokenTest, ReadsTheUserAndMakesPrimaryAndImpersonationCopies)
{
    CAccessToken token;
    ASSERT_TRUE(token.GetProcessToken(TOKEN_ALL_ACCESS));
    ATL::CSid user;
    ASSERT_TRUE(token.GetUser(&user));
    EXPECT_EQ(Narrow(TokensTest::ProcessUserSid()), Narrow(user.Sid()));

    struct Case {
        const char* kind;
        bool primary;
        TOKEN_TYPE type;
    };
    for (const Case& c :
         {Case{"primary", true, TokenPrimary}, Case{"impersonation", false, TokenImpersonation}}) {
        CAccessToken copy;
        ASSERT_TRUE(c.primary ? token.CreatePrimaryToken(&copy) : token.CreateImpersonationToken(&copy))
            << c.kind;
        TOKEN_TYPE type = c.primary ? TokenImpersonation : TokenPrimary;
        DWORD bytes = 0;
        ASSERT_TRUE(::GetTokenInformation(copy.GetHandle(), TokenType, &type, sizeof(type), &bytes))
            << c.kind;
        EXPECT_EQ(c.type, type) << c.kind;
        ATL::CSid copyUser;
        ASSERT_TRUE(copy.GetUser(&copyUser)) << c.kind;
        EXPECT_TRUE(copyUser == user) << c.kind;
    }

    CAccessToken empty;
    ::SetLastError(0);
    EXPECT_FALSE(empty.GetUser(&user));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), ::GetLastError());
}

// The effective token is the thread's while it impersonates, else the process's.
TEST(CAccessTokenTest, EffectiveTokenFollowsImpersonation)
{
    CAccessToken process;
    ASSERT_TRUE(process.GetProcessToken(TOKEN_ALL_ACCESS));
    CAccessToken impersonation;
    ASSERT_TRUE(process.CreateImpersonationToken(&impersonation));

    CAccessToken threadToken;
    EXPECT_FALSE(threadToken.GetThreadToken(TOKEN_QUERY));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), ::GetLastError());

    auto tokenType = [](const CAccessToken& token) {
        TOKEN_TYPE type = TokenPrimary;
        DWORD bytes = 0;
        EXPECT_TRUE(::GetTokenInformation(token.GetHandle(), TokenType, &type, sizeof(type), &bytes));
        return type;
    };
    CAccessToken effective;
    ASSERT_TRUE(effective.GetEffectiveToken(TOKEN_QUERY));
    EXPECT_EQ(TokenPrimary, tokenType(effective)) << "not impersonating: the process token";

    ASSERT_TRUE(impersonation.ImpersonateLoggedOnUser());
    ASSERT_TRUE(effective.GetEffectiveToken(TOKEN_QUERY));
    const TOKEN_TYPE whileImpersonating = tokenType(effective);
    EXPECT_TRUE(impersonation.Revert());
    EXPECT_EQ(TokenImpersonation, whileImpersonating) << "impersonating: the thread's token";
    EXPECT_FALSE(threadToken.GetThreadToken(TOKEN_QUERY)) << "Revert ended the impersonation";
}

TEST(CTokenPrivilegesTest, ListsEachPrivilegeOnceInTheOrderAdded)
{
    CTokenPrivileges privileges;
    EXPECT_EQ(0u, privileges.GetCount());
    EXPECT_EQ(0u, privileges.GetPTOKEN_PRIVILEGES()->PrivilegeCount);

    EXPECT_TRUE(privileges.Add(SE_BACKUP_NAME, true));
    EXPECT_TRUE(privileges.Add(SE_RESTORE_NAME, false));
    EXPECT_TRUE(privileges.Add(SE_BACKUP_NAME, false)) << "again: new attributes, no second entry";
    ::SetLastError(0);
    EXPECT_FALSE(privileges.Add(L"SeNoSuchPrivilege", true));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE), ::GetLastError());

    LUID backup = {};
    LUID restore = {};
    ASSERT_TRUE(::LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup));
    ASSERT_TRUE(::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &restore));
    privileges.Add(restore, SE_PRIVILEGE_ENABLED);

    const TOKEN_PRIVILEGES* list = privileges.GetPTOKEN_PRIVILEGES();
    ASSERT_EQ(2u, privileges.GetCount());
    ASSERT_EQ(2u, list->PrivilegeCount);
    EXPECT_EQ(backup.LowPart, list->Privileges[0].Luid.LowPart);
    EXPECT_EQ(0u, list->Privileges[0].Attributes);
    EXPECT_EQ(restore.LowPart, list->Privileges[1].Luid.LowPart);
    EXPECT_EQ(static_cast<DWORD>(SE_PRIVILEGE_ENABLED), list->Privileges[1].Attributes);
}

TEST(CTokenGroupsTest, ListsEachSidOnceWithItsAttributes)
{
    CTokenGroups groups;
    EXPECT_EQ(0u, groups.GetPTOKEN_GROUPS()->GroupCount);
    groups.Add(ATL::Sids::Users(), 0);
    groups.Add(ATL::Sids::Admins(), SE_GROUP_ENABLED);
    groups.Add(ATL::Sids::Users(), SE_GROUP_MANDATORY);
    const TOKEN_GROUPS* list = groups.GetPTOKEN_GROUPS();
    ASSERT_EQ(2u, groups.GetCount());
    ASSERT_EQ(2u, list->GroupCount);
    EXPECT_TRUE(ATL::CSid(list->Groups[0].Sid) == ATL::Sids::Users());
    EXPECT_EQ(static_cast<DWORD>(SE_GROUP_MANDATORY), list->Groups[0].Attributes);
    EXPECT_TRUE(ATL::CSid(list->Groups[1].Sid) == ATL::Sids::Admins());
    EXPECT_EQ(static_cast<DWORD>(SE_GROUP_ENABLED), list->Groups[1].Attributes);
}

// For real: Wine's CreateRestrictedToken removes privileges and makes groups deny-only.
TEST(CAccessTokenTest, RestrictedTokenLacksTheDeletedPrivileges)
{
    CAccessToken token;
    ASSERT_TRUE(token.GetProcessToken(TOKEN_ALL_ACCESS));
    const std::vector<std::wstring> before = PrivilegeNames(token.GetHandle());
    ASSERT_TRUE(Has(before, SE_BACKUP_NAME) && Has(before, SE_DEBUG_NAME) && Has(before, SE_SHUTDOWN_NAME))
        << "Wine's user holds these";

    CTokenPrivileges remove;
    ASSERT_TRUE(remove.Add(SE_BACKUP_NAME, false));
    ASSERT_TRUE(remove.Add(SE_DEBUG_NAME, false));
    CTokenGroups disable;
    disable.Add(ATL::Sids::Users(), 0);
    CAccessToken restricted;
    ASSERT_TRUE(token.CreateRestrictedToken(&restricted, disable, CTokenGroups(), remove))
        << ::GetLastError();
    const std::vector<std::wstring> after = PrivilegeNames(restricted.GetHandle());
    EXPECT_FALSE(Has(after, SE_BACKUP_NAME));
    EXPECT_FALSE(Has(after, SE_DEBUG_NAME));
    EXPECT_TRUE(Has(after, SE_SHUTDOWN_NAME)) << "a privilege not asked for stays";
    EXPECT_EQ(before.size() - 2, after.size());

    CAccessToken unchanged;
    ASSERT_TRUE(token.CreateRestrictedToken(&unchanged, CTokenGroups(), CTokenGroups()));
    EXPECT_EQ(before, PrivilegeNames(unchanged.GetHandle())) << "empty lists restrict nothing";
}

// For real, on a copy of the process token.
TEST(CAccessTokenTest, EnablePrivilegeGivesThePreviousStateToPutBack)
{
    CAccessToken process;
    ASSERT_TRUE(process.GetProcessToken(TOKEN_ALL_ACCESS));
    CAccessToken token;
    ASSERT_TRUE(process.CreatePrimaryToken(&token, TOKEN_ALL_ACCESS));
    ASSERT_FALSE(PrivilegeEnabled(token.GetHandle(), SE_BACKUP_NAME)) << "held, not enabled, by Wine's user";

    CTokenPrivileges previous;
    bool notAllAssigned = true;
    ASSERT_TRUE(token.EnablePrivilege(SE_BACKUP_NAME, &previous, &notAllAssigned));
    EXPECT_FALSE(notAllAssigned);
    EXPECT_TRUE(PrivilegeEnabled(token.GetHandle(), SE_BACKUP_NAME));
    ASSERT_EQ(1u, previous.GetCount());
    EXPECT_EQ(0u, previous.GetPTOKEN_PRIVILEGES()->Privileges[0].Attributes) << "it was disabled";
    ASSERT_TRUE(token.EnableDisablePrivileges(previous));
    EXPECT_FALSE(PrivilegeEnabled(token.GetHandle(), SE_BACKUP_NAME)) << "put back";

    // A token without the privilege: success, with the OS's "not all assigned".
    CTokenPrivileges remove;
    ASSERT_TRUE(remove.Add(SE_BACKUP_NAME, false));
    CAccessToken without;
    ASSERT_TRUE(token.CreateRestrictedToken(&without, CTokenGroups(), CTokenGroups(), remove));
    CAccessToken adjustable;
    ASSERT_TRUE(without.CreatePrimaryToken(&adjustable, TOKEN_ALL_ACCESS));
    notAllAssigned = false;
    ASSERT_TRUE(adjustable.EnablePrivilege(SE_BACKUP_NAME, &previous, &notAllAssigned));
    EXPECT_TRUE(notAllAssigned);
    EXPECT_EQ(0u, previous.GetCount()) << "nothing changed, nothing to put back";
}

}  // namespace
