#include "security/AccessTokens.h"

#include "platform/system/HResult.h"
#include "security/SecurityApi.h"
#include "security/VistaAccessToken.h"

namespace {

// The basic version structure: what the call accepts on every NT version.
static_assert(sizeof(OSVERSIONINFOW) == 276, "GetVersionEx takes the 276-byte structure");

// Every thread works out the same value, so a race only repeats the query.
volatile LONG g_osVersionKnown = 0;
volatile LONG g_osVersionClass = OsVersion_Unknown;

OsVersionClass QueryOsVersionClass()
{
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!SecurityCalls().getVersionEx(&info)) return OsVersion_Unknown;
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return OsVersion_Legacy;
    if (info.dwMajorVersion > 6) return OsVersion_Later;
    if (info.dwMajorVersion == 6) {
        switch (info.dwMinorVersion) {
            case 0:
                return OsVersion_Vista;
            case 1:
                return OsVersion_Win7;
            case 2:
                return OsVersion_Win8;
            default:
                return OsVersion_Later;
        }
    }
    if (info.dwMajorVersion == 5) {
        switch (info.dwMinorVersion) {
            case 0:
                return OsVersion_Win2000;
            case 1:
                return OsVersion_WinXP;
            case 2:
                return OsVersion_Win2003;
            default:
                return OsVersion_Unknown;  // 5.3 was never released
        }
    }
    return OsVersion_Legacy;
}

const wchar_t* const kPrivilegesToDelete[] = {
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
static_assert(sizeof(kPrivilegesToDelete) / sizeof(kPrivilegesToDelete[0]) == 33,
              "all but SeChangeNotifyPrivilege and SeShutdownPrivilege");

}  // namespace

void ForgetOsVersionClass()
{
    ::InterlockedExchange(&g_osVersionKnown, 0);
}

OsVersionClass GetOsVersionClass()
{
    if (::InterlockedCompareExchange(&g_osVersionKnown, 0, 0))
        return static_cast<OsVersionClass>(g_osVersionClass);
    const OsVersionClass osClass = QueryOsVersionClass();
    ::InterlockedExchange(&g_osVersionClass, osClass);
    ::InterlockedExchange(&g_osVersionKnown, 1);
    return osClass;
}

bool IsOsVersion(OsVersionClass osClass, bool orLater)
{
    const OsVersionClass current = GetOsVersionClass();
    return current == osClass || (orLater && current > osClass);
}

bool GetConsoleUserToken(ATL::CAccessToken& token)
{
    SecurityApi& api = SecurityCalls();
    const DWORD sessionId = api.getActiveConsoleSessionId();
    if (sessionId == kNoConsoleSession) return NoConsoleSession();
    HANDLE userToken = nullptr;
    if (!api.queryUserToken(sessionId, &userToken)) return false;
    token.Attach(userToken);
    return true;
}

HRESULT IsTokenMemberOf(const ATL::CAccessToken& token, const ATL::CSid& group, bool* pbMember)
{
    // CheckTokenMembership wants an impersonation token; the caller's may be a primary one.
    ATL::CAccessToken copy;
    RETURN_LAST_ERROR_IF(!token.CreateImpersonationToken(&copy, SecurityImpersonation));
    BOOL member = FALSE;
    RETURN_LAST_ERROR_IF(
        !SecurityCalls().checkTokenMembership(copy.GetHandle(), const_cast<SID*>(group.GetPSID()), &member));
    *pbMember = member != FALSE;
    return S_OK;
}

HRESULT IsLimitedAdminToken(const ATL::CAccessToken& token, bool* pbLimited)
{
    *pbLimited = false;
    // Before Vista there are no filtered tokens.
    if (!IsOsVersion(OsVersion_Vista, true)) return S_OK;

    System::VistaAccessToken copy;
    RETURN_LAST_ERROR_IF(!token.CreateImpersonationToken(&copy, SecurityImpersonation));
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    RETURN_LAST_ERROR_IF(!copy.GetElevationType(&type));
    if (type != TokenElevationTypeLimited) return S_OK;

    RETURN_LAST_ERROR_IF(!copy.ImpersonateLoggedOnUser());
    HRESULT hr = S_OK;
    {
        ATL::CAccessToken linked;
        BOOL member = FALSE;
        if (!copy.GetLinkedToken(linked) ||
            !SecurityCalls().checkTokenMembership(linked.GetHandle(),
                                                  const_cast<SID*>(ATL::Sids::Admins().GetPSID()), &member))
            hr = HResultFromLastError();  // read before the impersonation ends
        else
            *pbLimited = member != FALSE;
    }
    copy.Revert();
    return hr;
}

HRESULT IsAdministratorToken(const ATL::CAccessToken& token, bool* pbAdmin)
{
    bool member = false;
    RETURN_IF_FAILED(IsTokenMemberOf(token, ATL::Sids::Admins(), &member));
    bool limitedAdmin = false;
    RETURN_IF_FAILED(IsLimitedAdminToken(token, &limitedAdmin));
    *pbAdmin = member || limitedAdmin;
    return S_OK;
}

bool GetPrivilegesToDelete(ATL::CTokenPrivileges& privileges)
{
    for (const wchar_t* name : kPrivilegesToDelete) {
        LUID luid = {};
        // A name this Windows does not know is one its tokens cannot hold.
        if (::LookupPrivilegeValueW(nullptr, name, &luid)) privileges.Add(luid, 0);
    }
    return true;
}
