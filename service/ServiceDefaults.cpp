#include "service/ServiceDefaults.h"

#include <sddl.h>

#include "platform/system/ScopedHolder.h"

namespace {

// SY: query config and status, enumerate dependents, start, stop, pause, interrogate, user
// controls, read the descriptor. BA: all access. IU and SU: query config and status, enumerate
// dependents, interrogate, user controls, read the descriptor.
const wchar_t kServiceDescriptor[] =
    L"O:BA"
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)"
    L"(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    L"(A;;CCLCSWLOCRRC;;;IU)"
    L"(A;;CCLCSWLOCRRC;;;SU)";

}  // namespace

ServiceDefaultsApi& ServiceDefaultsCalls()
{
    static ServiceDefaultsApi api = {::SetServiceObjectSecurity, ::ChangeServiceConfig2W};
    return api;
}

bool ResetServiceSecurity(SC_HANDLE service)
{
    System::ScopedLocalMem descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kServiceDescriptor, SDDL_REVISION_1,
            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.Receive()), nullptr))
        return false;
    // The owner first: with the list alone, an owner let in earlier could write it again.
    ServiceDefaultsApi& api = ServiceDefaultsCalls();
    return api.setServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION, descriptor.Get()) &&
           api.setServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor.Get());
}

bool ResetServiceOptionalConfig(SC_HANDLE service)
{
    // An empty string removes a description, a reboot message or a command; an empty list of
    // actions (given, with no entries) removes the actions and their reset period.
    wchar_t empty[] = L"";
    wchar_t emptyRebootMessage[] = L"";
    wchar_t emptyCommand[] = L"";
    SERVICE_DESCRIPTIONW description = {empty};
    SC_ACTION noAction = {};
    SERVICE_FAILURE_ACTIONSW failureActions = {};
    failureActions.dwResetPeriod = 0;
    failureActions.lpRebootMsg = emptyRebootMessage;
    failureActions.lpCommand = emptyCommand;
    failureActions.cActions = 0;
    failureActions.lpsaActions = &noAction;
    ServiceDefaultsApi& api = ServiceDefaultsCalls();
    return api.changeServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION, &description) &&
           api.changeServiceConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
}
