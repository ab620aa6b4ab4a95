#include <utility>

#include "Messages.h"
#include "foundation/logging/Logging.h"
#include "service/ComServerApi.h"
#include "service/ServiceModule.h"

namespace {

DWORD WINAPI MonitorProc(void* parameter)
{
    static_cast<CServiceModule*>(parameter)->MonitorShutdown();
    return 0;
}

}  // namespace

System::ScopedHandle CServiceModule::StartMonitor()
{
    m_hEventShutdown.Reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_hEventShutdown) {
        LOG_ERROR(L"Service: failed to create shutdown event [0x%x]", ::GetLastError());
        return System::ScopedHandle();
    }
    DWORD threadId = 0;
    System::ScopedHandle thread(::CreateThread(nullptr, 0, MonitorProc, this, 0, &threadId));
    if (!thread) {
        LOG_ERROR(L"Service: failed to create shutdown monitor thread [0x%x]", ::GetLastError());
        System::ScopedHandle event(std::move(m_hEventShutdown));
        return System::ScopedHandle();
    }
    return thread;
}

void CServiceModule::MonitorShutdown()
{
    for (;;) {
        WaitForShutdownEvent(INFINITE);
        // Every signal within the period starts a new full period.
        DWORD wait;
        do {
            m_bActivity = false;
            wait = WaitForShutdownEvent(m_dwTimeOut);
        } while (wait == WAIT_OBJECT_0);

        if (m_bActivity || m_nLockCnt != 0) continue;

        // From here no new activation reaches this process; a client that got an object just
        // before is caught by the second look at the count.
        ComServerCalls().coSuspendClassObjects();
        LOG_TRACE(L"Service: CoSuspendClassObjects done.");
        if (m_nLockCnt != 0) continue;
        break;
    }

    {
        // Later drops of the count to zero find no event to signal: the member is empty before the
        // event is closed.
        System::ScopedHandle event(std::move(m_hEventShutdown));
    }
    const wchar_t* strings[] = {m_szServiceName};
    ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_IDLE_SHUTDOWN, strings, 1);
    // The same stop as a stop control: STOP_PENDING, and the loop ends whatever load it is under.
    m_pszStopReason = L"idle: no client for the idle time-out";
    OnStop();
}

DWORD CServiceModule::WaitForShutdownEvent(DWORD milliseconds)
{
    const DWORD wait = ::WaitForSingleObject(m_hEventShutdown.Get(), milliseconds);
    switch (wait) {
        case WAIT_OBJECT_0:
            LOG_TRACE(L"Service: shutdown event signaled.");
            break;
        case WAIT_ABANDONED:
            LOG_ERROR(L"Service: wait object abandoned.");
            break;
        case WAIT_TIMEOUT:
            LOG_WARNING(L"Service: shutdown event timeout.");
            break;
        case WAIT_FAILED:
            LOG_ERROR(L"Service: wait failed [0x%x]", ::GetLastError());
            break;
    }
    return wait;
}

bool CServiceModule::StartIdleTimer()
{
    if (m_hIdleTimer) return true;
    if (!m_hTimerQueue) m_hTimerQueue.Reset(::CreateTimerQueue());
    if (!m_hTimerQueue) return false;
    return ::CreateTimerQueueTimer(&m_hIdleTimer, m_hTimerQueue.Get(), IdleTimerCallback, this, m_dwTimeOut,
                                   0, WT_EXECUTEDEFAULT) != FALSE;
}

void CALLBACK CServiceModule::IdleTimerCallback(PVOID parameter, BOOLEAN)
{
    // Releases the start-up lock taken when the service started without a client.
    static_cast<CServiceModule*>(parameter)->Unlock();
}
