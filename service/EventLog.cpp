#include <cstdarg>
#include <cstdio>

#include "foundation/logging/Logging.h"
#include "platform/system/ScopedHolder.h"
#include "service/EventLogApi.h"
#include "service/ServiceModule.h"

EventLogApi& EventLogCalls()
{
    static EventLogApi api = {::RegisterEventSourceW, ::ReportEventW, ::DeregisterEventSource};
    return api;
}

namespace {

struct ServiceEventSourceTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { EventLogCalls().deregisterEventSource(h); }
};
using ScopedServiceEventSource = System::ScopedHolder<ServiceEventSourceTraits>;

}  // namespace

void CServiceModule::ReportServiceEvent(WORD type, WORD category, DWORD eventId, const wchar_t** strings,
                                        WORD count)
{
    // Opened and closed for every report: reports are rare and come from several threads.
    EventLogApi& api = EventLogCalls();
    ScopedServiceEventSource source(api.registerEventSource(nullptr, m_szServiceName));
    if (!source) {
        LOG_ERROR(L"Service: failed to RegisterEventSource name=%s [0x%x]", m_szServiceName,
                  ::GetLastError());
        return;
    }
    if (!api.reportEvent(source.Get(), type, category, eventId, nullptr, count, 0,
                         const_cast<LPCWSTR*>(strings), nullptr)) {
        LOG_ERROR(L"Service: failed to ReportEvent type=%d category=%d message=%d",
                  static_cast<unsigned>(type), static_cast<unsigned>(category), eventId);
    }
}

void CServiceModule::LogEvent(const wchar_t* format, ...)
{
    wchar_t text[256];
    va_list args;
    va_start(args, format);
    _vsnwprintf(text, 255, format, args);
    va_end(args);
    text[255] = L'\0';

    if (!m_bService) {
        _putws(text);
        fflush(stdout);
    }
    EventLogApi& api = EventLogCalls();
    ScopedServiceEventSource source(api.registerEventSource(nullptr, m_szServiceName));
    if (!source) return;
    const wchar_t* strings[] = {text};
    api.reportEvent(source.Get(), EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}
