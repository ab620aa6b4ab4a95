// The two COM calls of the server's lifetime that Wine cannot be made to fail or race, as a table
// that defaults to the real functions. Tests swap in their own: CoInitializeSecurity, which Wine's
// COM never fails for the service's arguments; and CoSuspendClassObjects as the idle monitor calls
// it, to make a client arrive right after the suspension, a moment no real client can be made to
// hit (and Wine ignores the suspension itself).
#pragma once

#include <objbase.h>

struct ComServerApi {
    decltype(&::CoInitializeSecurity) coInitializeSecurity;
    decltype(&::CoSuspendClassObjects) coSuspendClassObjects;
};

ComServerApi& ComServerCalls();
