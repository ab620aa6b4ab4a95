// What an installer leaves in the download folder once the service is done with it: the installer
// file itself and, on the LocalSystem route, the temporary folder made for it. A server that sees
// no restart for months would otherwise keep one of each for every attempt. Only what lies in the
// service's own download folder is ever removed.
#pragma once

#include <windows.h>

#include <string>

namespace Jobs {

// An installer file the service is done with (refused, failed to start, or ended): deleted at
// once when nothing holds it; otherwise scheduled for deletion at the next restart. A file
// outside the download folder, or one that is gone already, is left alone.
void DiscardInstaller(const std::wstring& path);

// An installer's temporary folder ("Temp-<GUID>" straight inside the download folder) removed
// with everything in it; links inside it are removed, never followed. What cannot be removed now
// (still in use) stays for the next start. Any other folder is left alone.
void RemoveInstallerTempFolder(const std::wstring& folder);

// At the start of the service: the installer that the last attempt's record names, if it still
// runs (a setup that replaced the service that started it), is kept as the running installer and
// cleaned up once it ends; otherwise its file and its temporary folder go now, and so does every
// other installer temporary folder left in the download folder.
void CleanUpAfterEarlierInstallers();

}  // namespace Jobs
