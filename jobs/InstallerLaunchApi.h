// The four launch facts the installer job asks of the security layer, as a table that defaults
// to the real functions. Wine cannot produce two of the cases they decide (nobody at the console,
// a console user who is not an administrator, so the LocalSystem route); tests swap the table to
// drive them and say so.
#pragma once

#include <windows.h>

namespace ATL {
class CAccessToken;
}

struct InstallerLaunchApi {
    bool (*getConsoleUserToken)(ATL::CAccessToken& token);
    HRESULT (*isAdministratorToken)(const ATL::CAccessToken& token, bool* pbAdmin);
    bool (*createElevatedProcessAsConsoleUser)(const wchar_t* path, const wchar_t* parameters);
    bool (*createElevatedProcessAsLocalSystemUser)(const wchar_t* path, const wchar_t* parameters);
};

InstallerLaunchApi& InstallerLaunchCalls();
