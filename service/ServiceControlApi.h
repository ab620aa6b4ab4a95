// The calls through which ServiceMain talks to the service control manager, and the end of the
// process that the stop's watchdog makes, as a table that defaults to the real functions. Tests
// swap in their own to run ServiceMain to its end inside the test process, where the event-log
// recorder can see what it reports between its status reports (Wine stores no events, so the real
// service cannot show that order); a table without endProcess arms no watchdog.
#pragma once

#include <windows.h>

struct ServiceControlApi {
    decltype(&::RegisterServiceCtrlHandlerW) registerCtrlHandler;
    decltype(&::SetServiceStatus) setServiceStatus;
    void (*endProcess)(UINT exitCode);
};

ServiceControlApi& ServiceControlCalls();
