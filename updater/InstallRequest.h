// The pieces of the install request that stand on their own: the shape a language setting must
// have, the installer's parameters, and the COM caller's user SID. The installer's version is
// checked by the installer job (jobs/LaunchInstallerJob.h), on the file it holds.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "platform/atl/CString.h"
#include "platform/atl/Security.h"

// True for a value that can only be a language tag: letters, digits, '-' and '_' (an empty value
// too). The value comes from the caller's own hive and lands on the command line of an installer
// that runs with full rights, so nothing that could start a switch or a quoted word passes.
bool IsLanguageTag(const wchar_t* value);

// "/LANG=" + language, then " /SILENT" for VARIANT_TRUE, " /QUIET" for VARIANT_FALSE and nothing
// for any other value.
ATL::CString BuildInstallerParameters(const wchar_t* language, VARIANT_BOOL showUI);

// The COM caller's user SID, from its token opened while impersonating it. Under Wine
// CoImpersonateClient always fails in the service's single-threaded apartment, so tests give the
// SID through this table; it defaults to GetCallerSid.
struct CallerIdentityApi {
    HRESULT (*getCallerSid)(ATL::CSid& sid);
};
CallerIdentityApi& CallerIdentityCalls();

// The real one: impersonate, open the thread's token as self, revert (on every path), TokenUser.
HRESULT GetCallerSid(ATL::CSid& sid);
