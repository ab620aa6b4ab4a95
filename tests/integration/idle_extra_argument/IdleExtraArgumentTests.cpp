// "/ComService" followed by another argument is not COM's start: the service takes the start-up
// lock and stops by itself about 120 s after running, as a start by name does.
#include "support/ServiceFixture.h"

using TestSupport::ObserveIdleRun;

class IdleExtraArgument : public TestSupport::RegisteredService {};

TEST_F(IdleExtraArgument, CountsAsNotStartedByCom)
{
    TestSupport::ExpectStoppedAfterStartupLockAndIdlePeriod(
        ObserveIdleRun({L"/ComService", L"/Other"}, 200000));
    EXPECT_EQ(1u, CountLogLines(L"Service: CoSuspendClassObjects done."));
}
