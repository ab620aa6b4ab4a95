/*
 * Swaps the three functions in the table EventLogCalls() for fakes that write to lists and
 * counters at namespace scope. The fakes are plain functions with no object behind them, so the
 * state lives there, and they reach the recorder's fail switches through g_active. The constructor
 * clears that state before it installs the fakes. One mutex guards the lists and counters, and the
 * accessors return copies made under it, so a test may read while another thread still reports.
 */
#include "support/EventLogRecorder.h"

#include <mutex>

#include "service/ServiceModule.h"

namespace TestSupport {

namespace {

std::mutex g_mutex;
std::vector<ReportedEvent> g_events;
std::vector<std::wstring> g_sourceNames;
int g_openSources = 0;
int g_reportCalls = 0;
EventLogRecorder* g_active = nullptr;
const HANDLE kFakeSource = reinterpret_cast<HANDLE>(0x5EC0);

HANDLE WINAPI FakeRegister(LPCWSTR, LPCWSTR name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Noted before the fail switch is looked at, so a refused registration still leaves its name;
    // a null name is kept as an empty one.
    g_sourceNames.push_back(name ? name : L"");
    if (g_active && g_active->failRegister) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ++g_openSources;
    return kFakeSource;
}

BOOL WINAPI FakeReport(HANDLE source, WORD type, WORD category, DWORD eventId, PSID, WORD count, DWORD,
                       LPCWSTR* strings, LPVOID)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted ahead of the handle check: a report on a foreign handle raises ReportCalls() but
    // adds nothing to Events().
    ++g_reportCalls;
    if (source != kFakeSource) return FALSE;
    ReportedEvent event{type, category, eventId, {}, strings == nullptr, _AtlModule.m_status.dwCurrentState};
    for (WORD i = 0; i < count && strings; ++i) event.strings.push_back(strings[i]);
    // Stored before failReport is applied, so a report that is made to fail can still be
    // inspected.
    g_events.push_back(event);
    if (g_active && g_active->failReport) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakeDeregister(HANDLE source)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (source == kFakeSource) --g_openSources;
    return TRUE;
}

}  // namespace

EventLogRecorder::EventLogRecorder() : m_override(EventLogCalls())
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
    g_sourceNames.clear();
    g_openSources = 0;
    g_reportCalls = 0;
    g_active = this;
    EventLogCalls() = {FakeRegister, FakeReport, FakeDeregister};
}

EventLogRecorder::~EventLogRecorder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    m_override.Restore();
    g_active = nullptr;
}

std::vector<ReportedEvent> EventLogRecorder::Events() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

std::vector<std::wstring> EventLogRecorder::SourceNames() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sourceNames;
}

int EventLogRecorder::OpenSources() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_openSources;
}

int EventLogRecorder::ReportCalls() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_reportCalls;
}

}  // namespace TestSupport
