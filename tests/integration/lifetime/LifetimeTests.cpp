// How long the real service lives around its clients. COM activation starts it; it stops one idle
// period (60 s) after the last object goes; a client that comes within that period keeps it, also
// past the period's end, and its release starts the period again.
//
// Wine passes no start argument to a service that COM starts (it reads the AppID value
// "ServiceParams", not "ServiceParameters"), so here the service also holds its start-up lock for
// the first 60 s. The first client below keeps its object past that, so the timing after it is
// the clients' alone.
#include "support/ApartmentTest.h"
#include "support/ServiceFixture.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

class Lifetime : public InApartment<RegisteredService> {
protected:
    // Pumps messages for ms while watching for the service to leave RUNNING; the tick it did.
    static DWORD PumpWatching(DWORD ms)
    {
        DWORD left = 0;
        PumpUntil(
            [&] {
                const auto status = QueryServiceStatusNow();
                if (status && status->dwCurrentState != SERVICE_RUNNING) left = ::GetTickCount();
                return left != 0;
            },
            ms);
        return left;
    }
};

TEST_F(Lifetime, StopsOnePeriodAfterTheLastReleaseAndEachReleaseRestartsIt)
{
    UpdaterConnection first = ConnectUpdater();
    ASSERT_EQ(S_OK, first.activation) << "COM activation starts the service";
    const auto running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), running->dwCurrentState);

    EXPECT_EQ(0u, PumpWatching(65000)) << "stopped while a client held an object";
    EXPECT_EQ(S_OK, DisconnectUpdater(first));
    first.sink.Release();
    const DWORD firstRelease = ::GetTickCount();

    // A second client within the period that still holds its object when the period ends: the
    // server stays as it is, its class objects unsuspended, and a later activation reaches this
    // same process. (Wine ignores the suspension itself, so its log line is what shows it.)
    EXPECT_EQ(0u, PumpWatching(20000));
    UpdaterConnection second = ConnectUpdater();
    ASSERT_EQ(S_OK, second.activation) << "the class objects are still there within the period";
    EXPECT_EQ(0u, PumpWatching(firstRelease + 65000 - ::GetTickCount()));
    EXPECT_EQ(0u, CountLogLines(L"Service: CoSuspendClassObjects done."))
        << "suspended while the second client held its object";
    UpdaterConnection third = ConnectUpdater();
    ASSERT_EQ(S_OK, third.activation);
    const auto later = QueryServiceStatusNow();
    ASSERT_TRUE(later);
    EXPECT_EQ(running->dwProcessId, later->dwProcessId) << "the later activation reached another process";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), later->dwCurrentState);

    // The period starts again at the last release.
    EXPECT_EQ(S_OK, DisconnectUpdater(third));
    third.sink.Release();
    EXPECT_EQ(S_OK, DisconnectUpdater(second));
    second.sink.Release();
    const DWORD lastRelease = ::GetTickCount();

    const DWORD left = PumpWatching(100000);
    ASSERT_NE(0u, left) << "the service did not stop by itself";
    const DWORD idle = left - lastRelease;
    EXPECT_GE(idle, 58000u) << "stopped before a full period after the last release";
    EXPECT_LE(idle, 75000u);
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
    EXPECT_EQ(1u, CountLogLines(L"Service: CoSuspendClassObjects done."));
}
