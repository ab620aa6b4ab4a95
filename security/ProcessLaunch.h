// Starting the installer on the console user's desktop: as the console user or as LocalSystem,
// always with the most powerful privileges removed and, from Vista on, at High integrity. Nothing
// here waits for the process it starts. On false the reason is the thread's last error, which the
// caller reads at once.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/atl/CAccessToken.h"
#include "platform/atl/Security.h"
#include "platform/system/ScopedHolder.h"

// Starts "\"path\" parameters" on winsta0\default with a launch token made from token: a primary
// copy, the linked full token for a UAC-filtered one, restricted by GetPrivilegesToDelete, High
// integrity from Vista on, in a new environment block of that token's user. Only token's handle
// is used. A non-empty tempFolder replaces TEMP and TMP in that block. process, when given,
// receives the new process's handle instead of it being closed at once (never waited for here).
bool CreateElevatedProcessAsUser(const ATL::CAccessToken& token, const wchar_t* path,
                                 const wchar_t* parameters, const wchar_t* tempFolder = nullptr,
                                 System::ScopedHandle* process = nullptr);
// The environment block (NAME=value entries, each ended by a NUL, the block by one more) with TEMP
// and TMP set to folder, every other entry kept as it was and in its order. Names are matched
// whole and in any letter case: Temp= is TEMP, TMPDIR= and TEMPLATE= are variables of their own.
// A variable the block lacks is added at its end; a second entry of the same name is dropped.
std::vector<wchar_t> EnvironmentWithTempFolder(const wchar_t* block, const wchar_t* folder);
// As the console user whose token the caller already holds (and has tested): one fetch of the
// console user's token serves both the administrator test and the launch.
bool CreateElevatedProcessAsConsoleUser(const ATL::CAccessToken& consoleToken, const wchar_t* path,
                                        const wchar_t* parameters, System::ScopedHandle* process);
// As LocalSystem in the active console session, with the token of that session's winlogon.
// tempFolder and process as for CreateElevatedProcessAsUser.
bool CreateElevatedProcessAsLocalSystemUser(const wchar_t* path, const wchar_t* parameters,
                                            const wchar_t* tempFolder = nullptr,
                                            System::ScopedHandle* process = nullptr);
// A primary LocalSystem token of session sessionId, copied from the session's winlogon process.
bool GetLocalSystemTokenInSession(ATL::CAccessToken& token, DWORD sessionId);
// The ids of the processes run by one of users whose image file name is imageName (ignoring case;
// null or empty: any name). Processes whose user or drive-letter image path cannot be read are
// left out. SeDebugPrivilege is on in the effective token for the enumeration only.
bool FindProcessesOfUsers(const std::vector<ATL::CSid>& users, std::vector<DWORD>& processIds,
                          const wchar_t* imageName);
bool GetProcessUserSid(DWORD processId, ATL::CSid& sid);
// The process's image path with a drive letter (see DevicePathToDrivePath).
bool GetProcessImagePath(DWORD processId, std::wstring& path);
// "\Device\HarddiskVolume2\x" to "C:\x" by the drive whose device it lies on; false with
// ERROR_INVALID_DRIVE when no drive letter names that device.
bool DevicePathToDrivePath(const wchar_t* devicePath, std::wstring& drivePath);
