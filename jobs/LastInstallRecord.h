// The outcome of the last attempt to start an installer, kept under the service's own key so that
// an administrator (and `welko-client status`) can learn it after the fact: the install request
// returns before the installer job has decided, and the job reports to nobody.
//
// HKLM\Software\Welko\Updater\LastInstall: "Time" (UTC, YYYY-MM-DDTHH:MM:SSZ), "File", "Version"
// (a.b.c.d, empty when unknown), "Result" (the attempt's HRESULT), "TempFolder" (the temporary
// folder made for an installer that runs as LocalSystem, else empty) and "ProcessId" (0 when
// nothing started), all written together. The next start of the service cleans up after the
// installer it names (jobs/InstallerLeftovers.h).
#pragma once

#include <windows.h>

#include <string>

namespace Jobs {

// Replaces the record with this attempt. A record that cannot be written is logged and costs the
// attempt nothing.
void RecordInstallAttempt(const std::wstring& file, const std::wstring& version, HRESULT result,
                          DWORD processId, const std::wstring& tempFolder = std::wstring());

// "a.b.c.d", or empty for the all-zero unknown version.
std::wstring VersionText(WORD major, WORD minor, WORD build, WORD revision);

}  // namespace Jobs
