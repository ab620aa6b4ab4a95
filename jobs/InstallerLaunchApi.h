// The four launch facts the installer job asks of the security layer, as a table that defaults
// to the real functions. Wine cannot produce two of the cases they decide (nobody at the console,
// a console user who is not an administrator, so the LocalSystem route); tests swap the table to
// drive them and say so.
#pragma once

#include <windows.h>

#include "platform/system/ScopedHolder.h"

namespace ATL {
class CAccessToken;
}

struct InstallerLaunchApi {
    bool (*getConsoleUserToken)(ATL::CAccessToken& token);
    HRESULT (*isAdministratorToken)(const ATL::CAccessToken& token, bool* pbAdmin);
    // As the console user of the token that passed the administrator test.
    bool (*createElevatedProcessAsConsoleUser)(const ATL::CAccessToken& consoleToken, const wchar_t* path,
                                               const wchar_t* parameters, System::ScopedHandle* process);
    // As LocalSystem, with TEMP and TMP naming tempFolder.
    bool (*createElevatedProcessAsLocalSystemUser)(const wchar_t* path, const wchar_t* parameters,
                                                   const wchar_t* tempFolder, System::ScopedHandle* process);
};

InstallerLaunchApi& InstallerLaunchCalls();
