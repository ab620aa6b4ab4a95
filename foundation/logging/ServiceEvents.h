// The service's event log as the floors below the service's module reach it (the installer job and
// the install request report events 200 and 201), kept beside the debug log. They must not include
// the module, so the module hands its report operation down when it is made; until then (or in a
// program without the module) a report goes nowhere.
#pragma once

#include <windows.h>

namespace Logging {

using ServiceEventReporter = void (*)(WORD type, WORD category, DWORD eventId, const wchar_t** strings,
                                      WORD count);

void SetServiceEventReporter(ServiceEventReporter reporter);

// Writes one entry to the Application event log under the service's event source.
void ReportServiceEvent(WORD type, WORD category, DWORD eventId, const wchar_t** strings, WORD count);

}  // namespace Logging
