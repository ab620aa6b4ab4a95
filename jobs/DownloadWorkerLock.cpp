#include "jobs/DownloadWorkerLock.h"

#include <windows.h>

#include "platform/system/HResult.h"
#include "platform/system/NoDestructor.h"

namespace Jobs {

namespace {

class DownloadWorkerLock {
public:
    DownloadWorkerLock()
    {
        // Thrown during static initialisation, this ends the process before wWinMain runs.
        if (!::InitializeCriticalSectionAndSpinCount(&m_section, 0)) throw HResultFromLastError();
    }
    DownloadWorkerLock(const DownloadWorkerLock&) = delete;
    DownloadWorkerLock& operator=(const DownloadWorkerLock&) = delete;

    CRITICAL_SECTION m_section;
};

// Never deleted: a worker that outlives the service's bound on its end still holds it while the
// process exits.
System::NoDestructor<DownloadWorkerLock> g_downloadWorkerLock;

}  // namespace

ScopedDownloadWorkerLock::ScopedDownloadWorkerLock()
{
    ::EnterCriticalSection(&g_downloadWorkerLock->m_section);
}

ScopedDownloadWorkerLock::~ScopedDownloadWorkerLock()
{
    ::LeaveCriticalSection(&g_downloadWorkerLock->m_section);
}

}  // namespace Jobs
