// Shared pieces of the service module's unit tests: a recorder that stands in for the event log
// (Wine accepts reports but stores none). The run's debug log is captured by
// TestSupport::CaptureRunDebugLog (support/LogCapture.h) and read back through LogSince.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "service/EventLogApi.h"

namespace ServiceTests {

struct ReportedEvent {
    WORD type;
    WORD category;
    DWORD eventId;
    std::vector<std::wstring> strings;
    bool stringsPointerNull;
    DWORD serviceStateAtReport;  // the module's reported state when the event went out
};

// Replaces the event-log calls for its lifetime and records what the module reports.
class EventLogRecorder {
public:
    EventLogRecorder();
    ~EventLogRecorder();
    EventLogRecorder(const EventLogRecorder&) = delete;
    EventLogRecorder& operator=(const EventLogRecorder&) = delete;

    bool failRegister = false;
    bool failReport = false;

    std::vector<ReportedEvent> Events() const;
    std::vector<std::wstring> SourceNames() const;
    int OpenSources() const;  // registered and not yet deregistered
    int ReportCalls() const;

private:
    EventLogApi m_saved;
};

}  // namespace ServiceTests
