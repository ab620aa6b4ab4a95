// The real service under the service control manager: the states it reports while starting and
// stopping, and what it does with the controls it does not accept.
#include "support/ServiceFixture.h"

using namespace TestSupport;

class ServiceRun : public RegisteredService {
protected:
    void TearDown() override
    {
        ControlServiceCode(SERVICE_CONTROL_STOP);
        WaitForServiceState(SERVICE_STOPPED, 20000);
    }

    // Starts the service and waits until it runs; the states seen on the way.
    static std::vector<DWORD> StartAndWait()
    {
        std::vector<DWORD> seen;
        EXPECT_EQ(0u, StartServiceWithArgs({}));
        EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000, &seen, 2));
        return seen;
    }
};

TEST_F(ServiceRun, ReportsStartPendingThenRunning)
{
    const std::vector<DWORD> seen = StartAndWait();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), seen.back());
    for (DWORD state : seen)
        EXPECT_TRUE(state == SERVICE_START_PENDING || state == SERVICE_RUNNING)
            << "unexpected state " << state;
    const auto status = QueryServiceStatusNow();
    ASSERT_TRUE(status);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), status->dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), status->dwControlsAccepted) << "only stop is accepted";
    EXPECT_EQ(0u, status->dwCheckPoint);
    EXPECT_EQ(0u, status->dwWaitHint);
}

TEST_F(ServiceRun, StopSequenceEndsWithExitCodeZero)
{
    const size_t startsBefore = CountLogLines(L"Service: started version=");
    const size_t stopsBefore =
        CountLogLines(L"Service: stopping, reason: stop request from the service control manager");
    StartAndWait();
    const auto running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    // One start line that says which build runs, as what and where it logs.
    EXPECT_EQ(startsBefore + 1, CountLogLines(L"Service: started version="));
    EXPECT_EQ(1u,
              CountLogLines(L"Service: started version=1.0.0.0 pid=" + std::to_wstring(running->dwProcessId) +
                            L" mode=service LogLevel=4 LogPath="));
    SERVICE_STATUS status = {};
    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP, &status));
    const DWORD stopSent = ::GetTickCount();
    std::vector<DWORD> seen;
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000, &seen, 5));
    const DWORD stopped = ::GetTickCount();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), seen.front()) << "STOP_PENDING comes first";
    EXPECT_GE(stopped - stopSent, 950u) << "the pause after revoking the class objects";
    const auto final = QueryServiceStatusNow();
    ASSERT_TRUE(final);
    EXPECT_EQ(0u, final->dwWin32ExitCode);
    EXPECT_EQ(0u, final->dwServiceSpecificExitCode);
    EXPECT_EQ(stopsBefore + 1,
              CountLogLines(L"Service: stopping, reason: stop request from the service control manager"));
}

TEST_F(ServiceRun, ControlsItDoesNotAcceptChangeNothing)
{
    StartAndWait();
    const auto before = QueryServiceStatusNow();
    ASSERT_TRUE(before);

    // A user-defined control reaches the handler, which writes "Bad service request" to the event
    // log (Wine keeps no event log to read it back from) and keeps the service running.
    EXPECT_EQ(0u, ControlServiceCode(128));
    // Pause and continue are refused by the service control manager, since the service accepts
    // only stop; interrogate reaches the handler, which reports nothing new.
    ControlServiceCode(SERVICE_CONTROL_PAUSE);
    ControlServiceCode(SERVICE_CONTROL_CONTINUE);
    SERVICE_STATUS interrogated = {};
    ControlServiceCode(SERVICE_CONTROL_INTERROGATE, &interrogated);

    ::Sleep(1500);
    const auto after = QueryServiceStatusNow();
    ASSERT_TRUE(after);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), after->dwCurrentState);
    EXPECT_EQ(before->dwProcessId, after->dwProcessId) << "the same process keeps serving";
    EXPECT_EQ(0u, CountLogLines(L"Service: failed"));
}
