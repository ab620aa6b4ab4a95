#include "jobs/UpdateServer.h"

#include <windows.h>

#include <cwchar>

#ifdef WELKO_TEST_HOOKS
#include "platform/atl/CRegKey.h"
#endif

namespace Jobs {

std::wstring UpdateBaseUrl()
{
#ifdef WELKO_TEST_HOOKS
    // Test builds only: the integration tests serve the installer from 127.0.0.1 on a port they
    // pick at run time and name it here. Production builds have no such value.
    ATL::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Updater\\TestHooks", KEY_READ) == ERROR_SUCCESS) {
        wchar_t url[MAX_PATH];
        ULONG chars = ARRAYSIZE(url);
        if (key.QueryStringValue(L"UpdateBaseUrl", url, &chars) == ERROR_SUCCESS) return url;
    }
#endif
    return WELKO_UPDATE_BASE_URL;
}

std::wstring BuildUpdateUrl(const std::wstring& base, unsigned major, unsigned minor, unsigned build,
                            unsigned revision)
{
    wchar_t version[64];
    _snwprintf(version, ARRAYSIZE(version), L"%d.%d.%d.%d", major, minor, build, revision);
    version[ARRAYSIZE(version) - 1] = L'\0';
    return base + version + L"/en/upgrade";
}

}  // namespace Jobs
