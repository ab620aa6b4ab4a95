// The stop's last resort: a stop that something holds past the pause and its bound is ended by the
// watchdog, which reports STOPPED (unless the stop got that far) and ends the process; a stop that
// ends in time never meets it. The process's end goes through the seam here, since ending the test
// process is not what a test can watch; a real stop under frozen clients is it_frozen_clients.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "service/ServiceControlApi.h"
#include "service/ServiceModule.h"
#include "support/ScopedOverride.h"

namespace {

std::mutex g_mutex;
std::vector<DWORD> g_reports;
std::vector<UINT> g_ends;

SERVICE_STATUS_HANDLE WINAPI FakeRegister(LPCWSTR, LPHANDLER_FUNCTION)
{
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<ULONG_PTR>(0x5eed));
}

BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(status->dwCurrentState);
    return TRUE;
}

void RecordEnd(UINT code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ends.push_back(code);
}

struct Seen {
    std::vector<DWORD> reports;
    std::vector<UINT> ends;
};

Seen SeenSoFar()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return {g_reports, g_ends};
}

class StopWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_reports.clear();
            g_ends.clear();
        }
        _AtlModule.m_bService = TRUE;
        _AtlModule.m_hServiceStatus = FakeRegister(nullptr, nullptr);
        _AtlModule.m_bStopRequested = false;
        _AtlModule.m_bStopWatched = false;
        _AtlModule.m_bStoppedReported = false;
        _AtlModule.m_status.dwCurrentState = SERVICE_RUNNING;
        _AtlModule.m_status.dwWin32ExitCode = 0;
        // No loop runs on this thread: the quit the stop posts is dropped at the end.
        _AtlModule.dwThreadID = ::GetCurrentThreadId();
    }
    void TearDown() override
    {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        _AtlModule.m_hServiceStatus = nullptr;
        _AtlModule.m_bStopRequested = false;
    }

    const TestSupport::ScopedOverride<ServiceControlApi> m_control{ServiceControlCalls(),
                                                                   {FakeRegister, RecordStatus, RecordEnd}};
    static constexpr DWORD kBoundMs = 1000 + CServiceModule::kStopBoundAfterPauseMs;
};

TEST_F(StopWatchdog, AStopHeldPastItsBoundReportsStoppedAndEndsTheProcessOnce)
{
    const DWORD start = ::GetTickCount();
    _AtlModule.OnStop();
    // A second request (the idle monitor's, say) arms nothing more.
    _AtlModule.OnStop();
    ::Sleep(kBoundMs - 300);
    EXPECT_TRUE(SeenSoFar().ends.empty()) << "ended before the bound";
    while (SeenSoFar().ends.empty() && ::GetTickCount() - start < kBoundMs + 5000) ::Sleep(20);
    ::Sleep(200);
    const Seen seen = SeenSoFar();
    EXPECT_EQ(std::vector<UINT>{0u}, seen.ends);
    EXPECT_EQ((std::vector<DWORD>{SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}),
              seen.reports);
    EXPECT_GE(::GetTickCount() - start, kBoundMs - 50);
}

TEST_F(StopWatchdog, AStopThatReportedStoppedIsOnlyEndedNotReportedAgain)
{
    _AtlModule.OnStop();
    // The stop has run to its report; what is left (the process's own end) hangs.
    _AtlModule.m_bStoppedReported = true;
    const DWORD start = ::GetTickCount();
    while (SeenSoFar().ends.empty() && ::GetTickCount() - start < kBoundMs + 5000) ::Sleep(20);
    const Seen seen = SeenSoFar();
    EXPECT_EQ(1u, seen.ends.size());
    EXPECT_EQ(std::vector<DWORD>{SERVICE_STOP_PENDING}, seen.reports);
}

TEST(StopWatchdogArming, ATableWithoutAnEndOrAServiceWithoutAStatusHandleArmsNone)
{
    const TestSupport::ScopedOverride<ServiceControlApi> control(ServiceControlCalls(),
                                                                 {FakeRegister, RecordStatus});
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ends.clear();
    }
    _AtlModule.m_bService = TRUE;
    _AtlModule.m_hServiceStatus = FakeRegister(nullptr, nullptr);
    _AtlModule.m_bStopWatched = false;
    _AtlModule.dwThreadID = ::GetCurrentThreadId();
    _AtlModule.OnStop();
    EXPECT_FALSE(_AtlModule.m_bStopWatched);
    _AtlModule.m_hServiceStatus = nullptr;
    ServiceControlCalls().endProcess = RecordEnd;
    _AtlModule.OnStop();
    EXPECT_FALSE(_AtlModule.m_bStopWatched);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    _AtlModule.m_bStopRequested = false;
}

}  // namespace
