// The installed client's version, believed only when its executable is signed by the maker, the
// four-part version of any file, and the comparison that refuses an installer older than the client.
#pragma once

#include <windows.h>

// A file's version from its fixed version information; all zeros stands for unknown.
struct FileVersion {
    WORD major = 0;
    WORD minor = 0;
    WORD build = 0;
    WORD revision = 0;
};

// True when the file has a version resource with a fixed part; out then holds its file version.
// False otherwise with out untouched and the failing call's error as the thread's last error.
bool ReadFileVersion(const wchar_t* path, FileVersion& out);

// True when the client named by HKLM\Software\Welko\Phone "WelkoPath" exists, carries a trusted
// signature by ExpectedSignerName and has a version; out untouched otherwise.
bool ReadInstalledClientVersion(FileVersion& out);

// True when the downloaded installer is older than the installed client: major, minor and
// revision compared in that order; build is not compared, so equal versions pass.
bool IsOlderThanInstalled(const FileVersion& downloaded, const FileVersion& installed);
