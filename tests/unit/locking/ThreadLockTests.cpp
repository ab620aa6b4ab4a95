// The lock family across real threads. Every wait is bounded: a lock that misbehaves fails the
// test instead of hanging it.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/locking/ScopedLock.h"
#include "foundation/locking/ThreadLock.h"
#include "platform/system/ScopedHolder.h"
#include "support/TestThread.h"

namespace {

using Locking::ScopedLock;
using Locking::ThreadLock;
using TestSupport::TestThread;

const DWORD kWaitMs = 10000;

System::ScopedHandle NewEvent()
{
    return System::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

bool WaitFor(const System::ScopedHandle& event)
{
    return ::WaitForSingleObject(event.Get(), kWaitMs) == WAIT_OBJECT_0;
}

// Whether a thread other than the caller gets the lock within limitMs; it lets go at once.
bool TakenByAnotherThread(ThreadLock& lock, DWORD limitMs)
{
    bool taken = false;
    {
        TestThread other([&] {
            taken = lock.TryLock(limitMs);
            if (taken) lock.Unlock();
        });
        EXPECT_TRUE(other.Join());
    }
    return taken;
}

// Holds the lock on a thread of its own from construction until Release (or the end of scope).
class Holder {
public:
    explicit Holder(ThreadLock& lock)
        : m_held(NewEvent()), m_release(NewEvent()), m_thread([this, &lock] {
              lock.Lock();
              ::SetEvent(m_held.Get());
              ::WaitForSingleObject(m_release.Get(), kWaitMs);
              lock.Unlock();
          })
    {
        EXPECT_TRUE(WaitFor(m_held)) << "the holder did not get the free lock";
    }
    ~Holder() { Release(); }

    void Release()
    {
        ::SetEvent(m_release.Get());
        EXPECT_TRUE(m_thread.Join());
    }
    void ReleaseWithoutWaiting() { ::SetEvent(m_release.Get()); }

private:
    System::ScopedHandle m_held;
    System::ScopedHandle m_release;
    TestThread m_thread;
};

TEST(ThreadLockTest, HolderLocksAgainWithoutBlockingAndMustUnlockTwice)
{
    ThreadLock lock;
    System::ScopedHandle lockedTwice = NewEvent();
    System::ScopedHandle unlockOnce = NewEvent();
    System::ScopedHandle unlockedOnce = NewEvent();
    System::ScopedHandle unlockAgain = NewEvent();
    bool results[4] = {};
    TestThread holder([&] {
        results[0] = lock.Lock();
        results[1] = lock.Lock();
        ::SetEvent(lockedTwice.Get());
        ::WaitForSingleObject(unlockOnce.Get(), kWaitMs);
        results[2] = lock.Unlock();
        ::SetEvent(unlockedOnce.Get());
        ::WaitForSingleObject(unlockAgain.Get(), kWaitMs);
        results[3] = lock.Unlock();
    });

    ASSERT_TRUE(WaitFor(lockedTwice)) << "the second Lock on the holding thread blocked";
    EXPECT_FALSE(TakenByAnotherThread(lock, 0)) << "held twice";
    ::SetEvent(unlockOnce.Get());
    ASSERT_TRUE(WaitFor(unlockedOnce));
    EXPECT_FALSE(TakenByAnotherThread(lock, 0)) << "still held once";
    ::SetEvent(unlockAgain.Get());
    ASSERT_TRUE(holder.Join());
    EXPECT_TRUE(TakenByAnotherThread(lock, kWaitMs)) << "free after the second Unlock";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(results[i]) << "call " << i << " of Lock, Lock, Unlock, Unlock";
}

TEST(ThreadLockTest, TryLockWithNoTimeOnAFreeLockTakesIt)
{
    ThreadLock lock;
    ASSERT_TRUE(lock.TryLock(0));
    EXPECT_FALSE(TakenByAnotherThread(lock, 0)) << "TryLock returned true but the lock was not held";
    lock.Unlock();
    EXPECT_TRUE(TakenByAnotherThread(lock, 0));
}

TEST(ThreadLockTest, TryLockOnALockHeldByAnotherThreadFailsWhenItsLimitPasses)
{
    ThreadLock lock;
    Holder holder(lock);
    for (DWORD limitMs : {0u, 1u, 50u}) EXPECT_FALSE(lock.TryLock(limitMs)) << "limit " << limitMs << " ms";
    holder.Release();
    EXPECT_TRUE(lock.TryLock(0)) << "free again once the holder let go";
    lock.Unlock();
}

TEST(ThreadLockTest, TryLockSucceedsWhenTheHolderReleasesDuringTheWait)
{
    ThreadLock lock;
    System::ScopedHandle waiting = NewEvent();
    Holder holder(lock);
    TestThread releaser([&] {
        ::WaitForSingleObject(waiting.Get(), kWaitMs);
        // Gives the waiter time to get past its first attempt; the outcome does not depend on it.
        ::Sleep(50);
        holder.ReleaseWithoutWaiting();
    });
    ASSERT_FALSE(lock.TryLock(0)) << "the lock must be held when the wait begins";
    ::SetEvent(waiting.Get());
    EXPECT_TRUE(lock.TryLock(kWaitMs));
    lock.Unlock();
}

// A tick count that moves on by one at every read, from where the test sets it.
DWORD g_ticks = 0;
DWORD WINAPI NextTick()
{
    return g_ticks++;
}

// The elapsed time is an unsigned difference of ticks, so a wait that starts just below the
// counter's wrap-around still lasts its full limit; a comparison of absolute values would give up
// at once there.
TEST(ThreadLockTest, TryLockWaitsItsFullLimitAcrossTheTickCounterWrap)
{
    struct Case {
        const char* what;
        DWORD start;
    };
    const Case cases[] = {
        {"the counter wraps during the wait", 0xFFFFFFF0u},
        {"the counter wraps right after the first read", 0xFFFFFFFFu},
        {"no wrap", 0x00010000u},
    };
    constexpr DWORD kLimit = 40;
    for (const Case& c : cases) {
        ThreadLock lock(NextTick);
        Holder holder(lock);
        g_ticks = c.start;
        EXPECT_FALSE(lock.TryLock(kLimit)) << c.what;
        const DWORD lastRead = g_ticks - 1;
        EXPECT_EQ(kLimit, lastRead - c.start) << c.what << ": ticks waited before giving up";
    }
}

// A tick count that stands still, and lets a holder go at one chosen read. TryLock reads the time
// after its first failed attempt and again after each later one, so the read at which the lock is
// let go tells which attempts come after it.
Holder* g_holderToRelease = nullptr;
int g_releaseAtRead = 0;
int g_reads = 0;
DWORD WINAPI TickThatReleases()
{
    if (++g_reads == g_releaseAtRead) g_holderToRelease->Release();
    return 0;
}

// With no time, TryLock on a held lock makes exactly two attempts, one before and one after a
// yield: a lock let go after the first is taken by the second, one let go after the second is not
// tried a third time.
TEST(ThreadLockTest, TryLockWithNoTimeOnAHeldLockTriesExactlyTwice)
{
    struct Case {
        const char* what;
        int releaseAtRead;  // 0: the holder keeps it
        bool taken;
    };
    const Case cases[] = {
        {"let go after the first attempt", 1, true},
        {"let go after the second attempt", 2, false},
        {"kept", 0, false},
    };
    for (const Case& c : cases) {
        ThreadLock lock(TickThatReleases);
        Holder holder(lock);
        g_holderToRelease = &holder;
        g_releaseAtRead = c.releaseAtRead;
        g_reads = 0;
        const bool taken = lock.TryLock(0);
        if (taken) lock.Unlock();
        g_releaseAtRead = 0;
        EXPECT_EQ(c.taken, taken) << c.what;
    }
}

TEST(ScopedLockTest, ReleasesItsLockWhenTheScopeIsLeftByAnException)
{
    ThreadLock lock;
    bool heldInScope = false;
    try {
        ScopedLock guard(lock);
        heldInScope = !TakenByAnotherThread(lock, 0);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(heldInScope) << "the guard did not take the lock";
    EXPECT_TRUE(TakenByAnotherThread(lock, 0)) << "the lock stayed held after the exception";
}

}  // namespace
