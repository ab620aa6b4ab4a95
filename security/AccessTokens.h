// Access tokens, well-known identities and the OS version: the facts and token operations that the
// installer launch chains together. Boolean helpers leave the reason for false as the thread's
// last error; HRESULT helpers return it as an HRESULT (HResultFromWin32).
#pragma once

#include <windows.h>

#include "platform/atl/CAccessToken.h"
#include "platform/atl/Security.h"

// Ordered: a later system always compares greater than every known one, hence the gap before
// OsVersion_Later.
enum OsVersionClass : int {
    OsVersion_Unknown = 0,  // the version query failed, or 5.3 and above in the 5 line
    OsVersion_Legacy = 1,   // not NT, or NT 4 and older
    OsVersion_Win2000 = 2,  // 5.0
    OsVersion_WinXP = 3,    // 5.1
    OsVersion_Win2003 = 4,  // 5.2
    OsVersion_Vista = 5,    // 6.0
    OsVersion_Win7 = 6,     // 6.1
    OsVersion_Win8 = 7,     // 6.2
    OsVersion_Later = 9999  // 6.3 and any later version
};

// The class of the running system, worked out on the first call and kept for the life of the
// process (a failed query keeps OsVersion_Unknown).
OsVersionClass GetOsVersionClass();
// Drops the class worked out so far: a test that changes the version query (the table's
// getVersionEx) calls this so that the next question asks again.
void ForgetOsVersionClass();
// True when the running system's class is osClass, or greater and orLater is set.
bool IsOsVersion(OsVersionClass osClass, bool orLater);

// The primary token of the user logged on at the active console session. False when no session is
// attached to the console or nobody is logged on there.
bool GetConsoleUserToken(ATL::CAccessToken& token);
// Whether the token's user belongs to group (through an impersonation copy of the token).
HRESULT IsTokenMemberOf(const ATL::CAccessToken& token, const ATL::CSid& group, bool* pbMember);
// Whether the token is the UAC-filtered token of an administrator: limited, with a linked full
// token that belongs to the Administrators. Always false before Vista. The calling thread
// impersonates the token for the check and always ends that before returning.
HRESULT IsLimitedAdminToken(const ATL::CAccessToken& token, bool* pbLimited);
// The administrator test: a member of Administrators directly or through the linked full token.
// pbAdmin is written only on success.
HRESULT IsAdministratorToken(const ATL::CAccessToken& token, bool* pbAdmin);
// The privileges a launched installer's token loses: every privilege up to Windows 8 but
// SeChangeNotifyPrivilege and SeShutdownPrivilege, as far as this system knows them (names it does
// not know are left out), in a fixed order, each with attributes 0.
bool GetPrivilegesToDelete(ATL::CTokenPrivileges& privileges);
