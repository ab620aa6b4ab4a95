// Started through the service control manager with no argument and no client, the service holds
// a start-up lock for one idle period and then waits one more: it stops by itself after about
// 120 s, with the idle monitor's log lines on the way.
#include "support/ServiceFixture.h"

using TestSupport::ObserveIdleRun;

class IdleByName : public TestSupport::RegisteredService {};

TEST_F(IdleByName, StopsItselfAboutTwoMinutesAfterRunning)
{
    const auto seen = ObserveIdleRun({}, 200000);
    ASSERT_EQ(0u, seen.startError);
    ASSERT_NE(0u, seen.runningTick);
    ASSERT_NE(0u, seen.stopPendingTick) << "the service never stopped for idleness";
    const DWORD idle = seen.stopPendingTick - seen.runningTick;
    EXPECT_GE(idle, 118000u);
    EXPECT_LE(idle, 130000u);
    ASSERT_NE(0u, seen.stoppedTick);
    EXPECT_EQ(0u, seen.exitCode);
    EXPECT_GE(seen.stoppedTick - seen.stopPendingTick, 950u) << "the pause after revoking the class objects";

    // The timer's release of the start-up lock wakes the monitor, one period passes, then it stops.
    EXPECT_EQ(1u, CountLogLines(L"Service: shutdown event signaled."));
    EXPECT_EQ(1u, CountLogLines(L"Service: shutdown event timeout."));
    EXPECT_EQ(1u, CountLogLines(L"Service: CoSuspendClassObjects done."));
}
