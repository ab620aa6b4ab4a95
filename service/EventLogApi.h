// The three event-log calls the service makes, as a table that defaults to the real functions.
// Tests swap in their own to see what is reported: Wine accepts reports but stores none.
#pragma once

#include <windows.h>

struct EventLogApi {
    decltype(&::RegisterEventSourceW) registerEventSource;
    decltype(&::ReportEventW) reportEvent;
    decltype(&::DeregisterEventSource) deregisterEventSource;
};

EventLogApi& EventLogCalls();
