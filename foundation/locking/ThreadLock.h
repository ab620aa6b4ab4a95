// A recursive lock on a Windows critical section.
#pragma once

#include <windows.h>

#include "foundation/locking/Lockable.h"

namespace Locking {

class ThreadLock : public Lockable {
public:
    // Where TryLock reads the time: the system's tick count, or in a test one that starts just
    // below the counter's wrap-around.
    using TickSource = DWORD(WINAPI*)();

    explicit ThreadLock(TickSource ticks = ::GetTickCount);
    ~ThreadLock() override;
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;

    bool Lock() override;
    bool Unlock() override;

    // Takes the lock within timeoutMs milliseconds; always tries at least twice, around a yield.
    bool TryLock(DWORD timeoutMs);

private:
    CRITICAL_SECTION m_section;
    TickSource m_pfnTicks;
};

}  // namespace Locking
