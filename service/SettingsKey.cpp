#include "service/SettingsKey.h"

#include <aclapi.h>

#include "foundation/logging/Logging.h"
#include "platform/atl/CRegKey.h"
#include "platform/atl/Security.h"
#include "platform/system/HResult.h"
#include "resources/SettingsContract.h"

using Settings::kSettingsKey;

HRESULT SecureSettingsKey()
{
    ATL::CDacl dacl;
    const BYTE inherit = CONTAINER_INHERIT_ACE;
    if (!dacl.AddAllowedAce(ATL::Sids::System(), KEY_ALL_ACCESS, inherit) ||
        !dacl.AddAllowedAce(ATL::Sids::Admins(), KEY_ALL_ACCESS, inherit) ||
        !dacl.AddAllowedAce(ATL::Sids::Users(), KEY_READ, inherit) || !dacl.GetPACL())
        RETURN_HR_LOGGED(HResultFromLastError(), L"Service: failed to build the DACL of [%s] [0x%x]",
                         kSettingsKey);

    ATL::CRegKey key;
    const LONG error = key.Create(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | WRITE_DAC | WRITE_OWNER);
    if (error != ERROR_SUCCESS)
        RETURN_HR_LOGGED(HResultFromWin32(error), L"Service: failed to open key [%s] [0x%x]", kSettingsKey);
    // The owner too: an owner may always write the list again, so a key that a user made (or was
    // given) would be that user's to open up after every registration.
    const DWORD result = ::SetSecurityInfo(
        key, SE_REGISTRY_KEY,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        const_cast<SID*>(ATL::Sids::Admins().GetPSID()), nullptr, const_cast<ACL*>(dacl.GetPACL()), nullptr);
    if (result != ERROR_SUCCESS)
        RETURN_HR_LOGGED(HResultFromWin32(result), L"Service: failed to secure key [%s] [0x%x]",
                         kSettingsKey);
    LOG_INFO(L"Service: key [%s] owned by Administrators, writable by LocalSystem and Administrators only",
             kSettingsKey);
    return S_OK;
}
