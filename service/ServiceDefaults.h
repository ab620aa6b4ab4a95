// What a newly created service has beyond the arguments of its creation, set again on a service
// that registration brings up to date where it stands: the access list a creation gives, no
// description and no failure actions. The two calls go through a table that defaults to the real
// functions: Wine's service control manager accepts both and keeps neither (its services all
// answer an empty access list, and it stores no failure actions), so tests swap the table to see
// what is set.
#pragma once

#include <windows.h>

struct ServiceDefaultsApi {
    decltype(&::SetServiceObjectSecurity) setServiceObjectSecurity;
    decltype(&::ChangeServiceConfig2W) changeServiceConfig2;
};

ServiceDefaultsApi& ServiceDefaultsCalls();

// The service's access list as a creation gives it (LocalSystem may query, start, stop and
// control it; Administrators may do everything; interactive users and services may only query
// it and send it user controls) with Administrators as its owner, so that nobody whom an earlier
// list let in keeps a way to change the service's program or account. The handle needs WRITE_DAC
// and WRITE_OWNER. False with the last error when the service control manager refuses.
bool ResetServiceSecurity(SC_HANDLE service);

// No description, and no failure actions: no actions, no reset period, no reboot message and no
// command. The handle needs SERVICE_CHANGE_CONFIG. False with the last error on refusal.
bool ResetServiceOptionalConfig(SC_HANDLE service);
