// "/ComService" followed by another argument is not COM's start: the service takes the start-up
// lock and stops by itself about 120 s after running, as a start by name does.
#include "support/ServiceFixture.h"

using TestSupport::ObserveIdleRun;

class IdleExtraArgument : public TestSupport::RegisteredService {};

TEST_F(IdleExtraArgument, CountsAsNotStartedByCom)
{
    const auto seen = ObserveIdleRun({L"/ComService", L"/Other"}, 200000);
    ASSERT_EQ(0u, seen.startError);
    ASSERT_NE(0u, seen.runningTick);
    ASSERT_NE(0u, seen.stopPendingTick) << "the service never stopped for idleness";
    const DWORD idle = seen.stopPendingTick - seen.runningTick;
    EXPECT_GE(idle, 118000u);
    EXPECT_LE(idle, 130000u);
    EXPECT_EQ(1u, CountLogLines(L"Service: CoSuspendClassObjects done."));
}
