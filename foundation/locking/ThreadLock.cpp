#include "foundation/locking/ThreadLock.h"

namespace Locking {

ThreadLock::ThreadLock(TickSource ticks) : m_pfnTicks(ticks)
{
    ::InitializeCriticalSection(&m_section);
}

ThreadLock::~ThreadLock()
{
    ::DeleteCriticalSection(&m_section);
}

bool ThreadLock::Lock()
{
    ::EnterCriticalSection(&m_section);
    return true;
}

bool ThreadLock::Unlock()
{
    ::LeaveCriticalSection(&m_section);
    return true;
}

bool ThreadLock::TryLock(DWORD timeoutMs)
{
    if (::TryEnterCriticalSection(&m_section)) return true;
    const DWORD start = m_pfnTicks();
    for (;;) {
        // Yield rather than sleep a fixed step: the holder usually leaves within a time slice.
        ::Sleep(0);
        if (::TryEnterCriticalSection(&m_section)) return true;
        // Unsigned difference: the tick counter's wrap-around does no harm.
        if (m_pfnTicks() - start >= timeoutMs) return false;
    }
}

}  // namespace Locking
