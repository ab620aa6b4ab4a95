// The token, session and process facts the launch path asks the OS for, as a table that defaults
// to the real functions. Tests swap entries to produce what Wine cannot: there every process runs
// as one elevated user in one session, with no LocalSystem token, no winlogon and no UAC split.
#pragma once

#include <windows.h>

#include "platform/atl/Security.h"

struct SecurityApi {
    BOOL(WINAPI* getVersionEx)(OSVERSIONINFOW* info);
    DWORD(WINAPI* getActiveConsoleSessionId)();
    BOOL(WINAPI* queryUserToken)(ULONG sessionId, HANDLE* token);
    BOOL(WINAPI* getTokenInformation)
    (HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD bytes, DWORD* returnedBytes);
    BOOL(WINAPI* setTokenInformation)
    (HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD bytes);
    BOOL(WINAPI* checkTokenMembership)(HANDLE token, PSID sid, BOOL* isMember);
    BOOL(WINAPI* processIdToSessionId)(DWORD processId, DWORD* sessionId);
    BOOL(WINAPI* enumProcesses)(DWORD* processIds, DWORD bytes, DWORD* returnedBytes);
    DWORD(WINAPI* getProcessImageFileName)(HANDLE process, wchar_t* fileName, DWORD chars);
};

SecurityApi& SecurityCalls();

// What getActiveConsoleSessionId answers when no session is attached to the console.
constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
// False for "no console session", which the OS reports without a last error: the caller turns the
// last error into its result, so it is set to ERROR_NO_SUCH_LOGON_SESSION.
bool NoConsoleSession();

// The user of token (TokenUser), read through the table.
bool GetTokenUserSid(HANDLE token, ATL::CSid& sid);
