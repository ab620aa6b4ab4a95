// Started with the one argument "/ComService" (in any letter case), the service counts as started
// by COM and takes no start-up lock: with no client ever arriving nothing wakes the idle monitor,
// and the service keeps running until it is stopped.
#include "support/ServiceFixture.h"

using TestSupport::ObserveIdleRun;

class IdleComArgument : public TestSupport::RegisteredService {};

TEST_F(IdleComArgument, NoStartupLockSoItKeepsRunning)
{
    const auto seen = ObserveIdleRun({L"/COMSERVICE"}, 130000);
    ASSERT_EQ(0u, seen.startError);
    ASSERT_NE(0u, seen.runningTick);
    EXPECT_EQ(0u, seen.stopPendingTick) << "stopped by itself although COM started it";
    EXPECT_EQ(0u, CountLogLines(L"Service: shutdown event signaled."));

    SERVICE_STATUS status = {};
    EXPECT_EQ(0u, TestSupport::ControlServiceCode(SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(TestSupport::WaitForServiceState(SERVICE_STOPPED, 20000));
}
