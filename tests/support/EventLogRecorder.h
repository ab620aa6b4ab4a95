// The one stand-in for the event log that the suites use: Wine accepts reports but stores none, so
// a test swaps the service's three event-log calls for recording ones while it runs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "service/EventLogApi.h"
#include "support/ScopedOverride.h"

namespace TestSupport {

struct ReportedEvent {
    WORD type;
    WORD category;
    DWORD eventId;
    std::vector<std::wstring> strings;
    bool stringsPointerNull;
    DWORD serviceStateAtReport;  // the module's reported state when the event went out
};

// Replaces the event-log calls for its lifetime and records what is reported; one at a time.
class EventLogRecorder {
public:
    EventLogRecorder();
    ~EventLogRecorder();
    EventLogRecorder(const EventLogRecorder&) = delete;
    EventLogRecorder& operator=(const EventLogRecorder&) = delete;

    // Make the next registrations or reports fail, as a full or missing event log would.
    bool failRegister = false;
    bool failReport = false;

    std::vector<ReportedEvent> Events() const;
    std::vector<std::wstring> SourceNames() const;
    int OpenSources() const;  // registered and not yet deregistered
    int ReportCalls() const;

private:
    ScopedOverride<EventLogApi> m_override;
};

}  // namespace TestSupport
