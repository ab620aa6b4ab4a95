#include "security/SecurityApi.h"

#include <psapi.h>
#include <wtsapi32.h>

#include "platform/atl/CAccessToken.h"

namespace {

// Declared as deprecated by the headers; the service needs the version the system reports to an
// unmanifested program, which is what this call gives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
BOOL WINAPI RealGetVersionEx(OSVERSIONINFOW* info)
{
    return ::GetVersionExW(info);
}
#pragma GCC diagnostic pop

BOOL WINAPI RealEnumProcesses(DWORD* processIds, DWORD bytes, DWORD* returnedBytes)
{
    return ::EnumProcesses(processIds, bytes, returnedBytes);
}

DWORD WINAPI RealGetProcessImageFileName(HANDLE process, wchar_t* fileName, DWORD chars)
{
    return ::GetProcessImageFileNameW(process, fileName, chars);
}

}  // namespace

SecurityApi& SecurityCalls()
{
    static SecurityApi api = {RealGetVersionEx,           ::WTSGetActiveConsoleSessionId,
                              ::WTSQueryUserToken,        ::GetTokenInformation,
                              ::SetTokenInformation,      ::CheckTokenMembership,
                              ::ProcessIdToSessionId,     RealEnumProcesses,
                              RealGetProcessImageFileName};
    return api;
}

bool GetTokenUserSid(HANDLE token, ATL::CSid& sid)
{
    return ATL::GetTokenUser(token, sid, SecurityCalls().getTokenInformation);
}

bool NoConsoleSession()
{
    ::SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
    return false;
}
