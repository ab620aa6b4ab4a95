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

// Makes sure tempFolder\WelkoUpdate exists as a plain folder owned by LocalSystem, the
// Administrators group or the service's own account, with only LocalSystem and Administrators
// allowed in (protected, inherited by what is made inside). Anything else standing under that
// name (a file, a link, a folder owned by someone else) is moved aside first. On success folder
// holds the path with a trailing backslash.
HRESULT PrepareDownloadFolder(const std::wstring& tempFolder, std::wstring& folder);

// True when sid may own the download folder: LocalSystem, Administrators, or the account the
// process runs as.
bool IsTrustedFolderOwner(PSID sid);

}  // namespace Jobs
