// Started through the service control manager with no argument and no client, the service holds
// a start-up lock for one idle period and then waits one more: it stops by itself after about
// 120 s, with the idle monitor's log lines on the way.
#include "support/ServiceFixture.h"

using TestSupport::ObserveIdleRun;

class IdleByName : public TestSupport::RegisteredService {};

TEST_F(IdleByName, StopsItselfAboutTwoMinutesAfterRunning)
{
    TestSupport::ExpectStoppedAfterStartupLockAndIdlePeriod(ObserveIdleRun({}, 200000));

    // The timer's release of the start-up lock wakes the monitor, one period passes, then it stops.
    EXPECT_EQ(1u, CountLogLines(L"Service: shutdown event signaled."));
    EXPECT_EQ(1u, CountLogLines(L"Service: shutdown event timeout."));
    EXPECT_EQ(1u, CountLogLines(L"Service: CoSuspendClassObjects done."));
    // The timeout above is the monitor's ordinary wait; the stop line names the idle stop.
    EXPECT_EQ(1u, CountLogLines(L"Service: stopping, reason: idle: no client for the idle time-out"));
}
