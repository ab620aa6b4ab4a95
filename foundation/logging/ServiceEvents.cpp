#include "foundation/logging/ServiceEvents.h"

namespace Logging {

namespace {

// Constant-initialised, so a module made during static construction can set it in any order.
ServiceEventReporter g_reporter = nullptr;

}  // namespace

void SetServiceEventReporter(ServiceEventReporter reporter)
{
    g_reporter = reporter;
}

void ReportServiceEvent(WORD type, WORD category, DWORD eventId, const wchar_t** strings, WORD count)
{
    if (g_reporter) g_reporter(type, category, eventId, strings, count);
}

}  // namespace Logging
