// The service's event log as the jobs and the updater reach it. They sit below the service's
// module and must not include it, so the module hands its report operation down when it is made;
// until then (or in a program without the module) a report goes nowhere.
#pragma once

#include <windows.h>

namespace Jobs {

using ServiceEventReporter = void (*)(WORD type, WORD category, DWORD eventId, const wchar_t** strings,
                                      WORD count);

void SetServiceEventReporter(ServiceEventReporter reporter);

// Writes one entry to the Application event log under the service's event source.
void ReportServiceEvent(WORD type, WORD category, DWORD eventId, const wchar_t** strings, WORD count);

}  // namespace Jobs
