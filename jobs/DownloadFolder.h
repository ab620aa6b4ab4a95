// The folder that downloaded installers are written to: inside the service's temporary folder,
// writable only by LocalSystem and the Administrators group.
//
// The service's temporary folder (C:\Windows\Temp for LocalSystem) lets standard users create
// files. An installer downloaded straight into it would be started with full rights next to
// whatever a user planted there, a DLL it loads included. So installers go one level down, into a
// folder with an explicit, protected access list, and a folder of that name that the service did
// not make is never trusted.
#pragma once

#include <windows.h>

#include <string>

namespace Jobs {

// The name of the folder inside the temporary folder.
extern const wchar_t kDownloadFolderName[];

// The process's temporary folder (GetTempPathW, with its trailing backslash), under which the
// download folder is made: the one rule for it, so that the folder the worker downloads into and
// the folder whose files may be scheduled for deletion are the same. A name that does not fit a
// path buffer is refused, never cut short.
HRESULT GetTempFolder(std::wstring& folder);
// The rule GetTempFolder applies to what a GetTempPathW call into a buffer of capacity characters
// gave, as an HRESULT: S_OK when the name was written. A length of 0 is the call's failure
// (lastError as an HRESULT, E_FAIL for none); a length that does not fit is the size the name would
// need, and nothing was written: ERROR_INSUFFICIENT_BUFFER.
HRESULT TempPathResult(DWORD length, DWORD capacity, DWORD lastError);

// Makes sure tempFolder\WelkoUpdate exists as a plain folder owned by LocalSystem, the
// Administrators group or the service's own account, with only LocalSystem and Administrators
// allowed in (protected, inherited by what is made inside). When anything else stands under that
// name (a file, a link, a folder owned by someone else) it is left exactly as it is, and a fresh
// folder tempFolder\WelkoUpdate-<new GUID> is made with the same access list instead. On success
// folder holds the path with a trailing backslash.
HRESULT PrepareDownloadFolder(const std::wstring& tempFolder, std::wstring& folder);

// The name, before its hyphen and GUID, of a temporary folder made for one installer.
extern const wchar_t kInstallerTempFolderName[];

// A fresh folder inside the download folder under tempFolder (made as PrepareDownloadFolder makes
// it), "Temp-<new GUID>", with the same access list: only LocalSystem and Administrators may write
// into it. An installer that runs as LocalSystem gets it as its TEMP and TMP, so that whatever it
// unpacks there cannot have been planted by a standard user. folder receives the path without a
// trailing backslash.
HRESULT MakeInstallerTempFolder(const std::wstring& tempFolder, std::wstring& folder);

// True when path names a file straight inside a download folder of the service under
// tempFolder: tempFolder\WelkoUpdate or a fresh one, trusted as PrepareDownloadFolder trusts it.
// ".." and short names are resolved and case is ignored, so "WelkoUpdate2\x" and
// "WelkoUpdate\..\x" are outside. Only such files may be scheduled for deletion by the service.
bool IsInDownloadFolder(const std::wstring& tempFolder, const std::wstring& path);
// The same for the process's temporary folder (GetTempFolder), the one the download worker uses.
bool IsInDownloadFolder(const std::wstring& path);

// True when sid may own the download folder: LocalSystem, Administrators, or the account the
// process runs as.
bool IsTrustedFolderOwner(PSID sid);

}  // namespace Jobs
