// The two calls through which ServiceMain talks to the service control manager, as a table that
// defaults to the real functions. Tests swap in their own to run ServiceMain to its end inside the
// test process, where the event-log recorder can see what it reports between its status reports
// (Wine stores no events, so the real service cannot show that order).
#pragma once

#include <windows.h>

struct ServiceControlApi {
    decltype(&::RegisterServiceCtrlHandlerW) registerCtrlHandler;
    decltype(&::SetServiceStatus) setServiceStatus;
};

ServiceControlApi& ServiceControlCalls();
