#include "jobs/DownloadWorkerLock.h"

#include <windows.h>

#include "platform/system/HResult.h"

namespace Jobs {

namespace {

class DownloadWorkerLock {
public:
    DownloadWorkerLock()
    {
        // Thrown during static initialisation, this ends the process before wWinMain runs.
        if (!::InitializeCriticalSectionAndSpinCount(&m_section, 0)) throw HResultFromLastError();
    }
    ~DownloadWorkerLock() { ::DeleteCriticalSection(&m_section); }
    DownloadWorkerLock(const DownloadWorkerLock&) = delete;
    DownloadWorkerLock& operator=(const DownloadWorkerLock&) = delete;

    CRITICAL_SECTION m_section;
};

DownloadWorkerLock g_downloadWorkerLock;

}  // namespace

ScopedDownloadWorkerLock::ScopedDownloadWorkerLock()
{
    ::EnterCriticalSection(&g_downloadWorkerLock.m_section);
}

ScopedDownloadWorkerLock::~ScopedDownloadWorkerLock()
{
    ::LeaveCriticalSection(&g_downloadWorkerLock.m_section);
}

}  // namespace Jobs
