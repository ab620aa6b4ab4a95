// Clients whose apartment stops answering must not hold the service's stop: a hung client
// application would otherwise hold the stop, an upgrade and the machine's shutdown. Each client is
// a process of its own (tests/support/programs/FrozenClient.cpp) that activates the updater,
// connects a sink and then blocks its apartment without pumping. The service calls such a sink
// when the download's state or progress changes and lets go of it when the updater goes; neither
// may keep the stop from reporting STOPPED within its pause of 1000 ms and 3 s more, nor the
// process from ending, nor the next start from answering.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "support/ReadyProcess.h"
#include "support/ApartmentTest.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

ProductUnderTest g_product;

// The stop's pause and 3 s for everything else.
constexpr DWORD kStopBoundMs = 1000 + 3000;
// How long the test watches a stop at most: long enough to measure one that a client holds.
constexpr DWORD kStopWatchMs = 120000;

// One frozen client process (tests/support/programs/FrozenClient.cpp); it is ready once it has
// connected its sink (and begun the download) and frozen.
std::unique_ptr<ReadyProcess> StartFrozenClient(const std::wstring& readyName, DWORD frozenSeconds,
                                                bool download)
{
    const char* exe = getenv("WELKO_FROZEN_CLIENT_EXE");
    return std::make_unique<ReadyProcess>(
        readyName, exe ? WindowsPathOfUnixPath(exe) : std::wstring(),
        readyName + L" " + std::to_wstring(frozenSeconds) + (download ? L" download" : L""));
}

struct FrozenLoad {
    const char* what;
    DWORD clients;
    // How long each client blocks its apartment; 600 s stands for never within the test.
    DWORD frozenSeconds;
    // Whether the first client begins a download before it freezes, so that the event thread
    // pushes a new percentage every second and the service calls every frozen sink.
    bool download;
};

class FrozenClients : public ApartmentTest, public ::testing::WithParamInterface<FrozenLoad> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(KeepThreadInApartmentForTheProcess());
        ASSERT_NO_FATAL_FAILURE(g_product.Install());
        ASSERT_NO_FATAL_FAILURE(RequireUpdateServer());
        g_product.RegisterService();
    }
    static void TearDownTestSuite() { g_product.Remove(); }
    void SetUp() override
    {
        ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        g_product.SetBaseUrl(UpdateServerUrl());
    }
    void TearDown() override
    {
        ControlServiceCode(SERVICE_CONTROL_STOP);
        WaitForServiceState(SERVICE_STOPPED, 30000);
        ApartmentTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Loads, FrozenClients,
                         ::testing::Values(FrozenLoad{"OneClientPausedTwentySeconds", 1, 20, false},
                                           FrozenLoad{"OneClientThatNeverPumps", 1, 600, false},
                                           FrozenLoad{"OneFrozenClientDuringADownload", 1, 600, true},
                                           FrozenLoad{"FiveFrozenClientsDuringADownload", 5, 600, true}),
                         [](const ::testing::TestParamInfo<FrozenLoad>& info) { return info.param.what; });

TEST_P(FrozenClients, StopEndsTheServiceInTimeAndTheNextStartAnswers)
{
    const FrozenLoad& load = GetParam();
    ASSERT_EQ(0u, StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    const std::optional<SERVICE_STATUS_PROCESS> running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    System::ScopedHandle service(::OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
    ASSERT_TRUE(service) << "OpenProcess failed: " << ::GetLastError();

    const std::wstring prefix = L"WelkoFrozenClient" + std::to_wstring(::GetCurrentProcessId()) + L"_";
    std::vector<std::unique_ptr<ReadyProcess>> clients;
    for (DWORD i = 0; i < load.clients; ++i) {
        clients.push_back(
            StartFrozenClient(prefix + std::to_wstring(i), load.frozenSeconds, load.download && i == 0));
        ASSERT_TRUE(clients.back()->Started()) << "WELKO_FROZEN_CLIENT_EXE must name the client program";
        ASSERT_TRUE(clients.back()->WaitUntilReady(60000)) << "client " << i << " did not connect";
    }
    if (load.download) {
        // The transfer is under way and the event thread has begun to push its progress, which
        // the service hands to every frozen sink.
        const DWORD start = ::GetTickCount();
        while (CountInProductLog(L"BitsJob: job resumed") == 0 && ::GetTickCount() - start < 30000)
            ::Sleep(100);
        ASSERT_NE(0u, CountInProductLog(L"BitsJob: job resumed")) << "the download did not start";
    }
    ::Sleep(3000);

    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    const DWORD stopSent = ::GetTickCount();
    DWORD stoppedAfter = 0;
    DWORD goneAfter = 0;
    while ((!stoppedAfter || !goneAfter) && ::GetTickCount() - stopSent < kStopWatchMs) {
        if (!goneAfter && ::WaitForSingleObject(service.Get(), 10) == WAIT_OBJECT_0)
            goneAfter = ::GetTickCount() - stopSent;
        const std::optional<SERVICE_STATUS_PROCESS> now = QueryServiceStatusNow();
        if (!stoppedAfter && now && now->dwCurrentState == SERVICE_STOPPED)
            stoppedAfter = ::GetTickCount() - stopSent;
    }
    std::cout << load.what << ": STOPPED after " << stoppedAfter << " ms, process gone after " << goneAfter
              << " ms (0: not within " << kStopWatchMs << " ms)" << std::endl;
    // For a look at what held a stop: the service's log of each case, kept outside the prefix.
    if (const char* keep = getenv("WELKO_KEEP_SERVICE_LOGS"))
        ::CopyFileW(kProductDebugLog,
                    (WindowsPathOfUnixPath(keep) + L"\\" + Widen(load.what) + L".log").c_str(), FALSE);
    ASSERT_NE(0u, stoppedAfter) << "the service did not report STOPPED";
    EXPECT_LE(stoppedAfter, kStopBoundMs) << "a frozen client held the stop";
    ASSERT_NE(0u, goneAfter) << "the service process did not end";
    EXPECT_LE(goneAfter, kStopBoundMs + 1000) << "the process outlived its STOPPED";

    // The next start answers while the frozen clients are still there.
    ASSERT_EQ(0u, StartServiceWithArgs({})) << "the service could not be started again";
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    ASSERT_EQ(S_OK, client.advise);
    EnumJobState state = JobState_None;
    ASSERT_EQ(S_OK, client.updater->get_DownloadState(&state));
    if (load.download) {
        // The next case begins without a download: this one is let finish (BITS under Wine must not
        // be cancelled while it transfers), then cleared.
        EXPECT_TRUE(PumpUntil(
            [&] { return SUCCEEDED(client.updater->get_DownloadState(&state)) && state != JobState_Running; },
            90000, 500));
        EXPECT_EQ(JobState_Finished, state);
        EXPECT_EQ(S_OK, client.updater->CancelDownload());
    }
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

}  // namespace
