// Many clients at the same moment: each of 60 client processes activates the updater, connects a
// sink and reads DownloadState once, all released by one event. Every one must succeed and none
// hang, and the service must stop by itself afterwards (no reference left behind). At this load
// the service held about 460 threads, and its 2 MiB stacks filled the 32-bit address space: a
// third to a half of the clients failed and some hung. The load program is the crowd benchmark's
// (bench/crowd.cpp), which also runs 100 and 200 (bench/crowd.sh).
#include <gtest/gtest.h>

#include <iostream>

#include "support/CapturedProcess.h"
#include "support/ServiceFixture.h"
#include "support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr DWORD kClients = 60;
// Started by Wine's COM without its start argument, the service holds its start-up lock for 60 s
// and then waits one idle period of 60 s: room for both and a busy machine.
constexpr DWORD kIdleWaitSeconds = 180;

class Crowd : public RegisteredService {};

TEST_F(Crowd, SixtyClientsAtOnceAllSucceedAndTheServiceStopsByItself)
{
    const char* exe = getenv("WELKO_CROWD_EXE");
    ASSERT_NE(nullptr, exe) << "WELKO_CROWD_EXE must name the crowd program";
    CapturedProcess crowd(L"\"" + WindowsPathOfUnixPath(exe) + L"\" " + std::to_wstring(kClients) + L" " +
                          std::to_wstring(kIdleWaitSeconds));
    ASSERT_TRUE(crowd.Started());
    const CapturedRun run = crowd.Wait((120 + kIdleWaitSeconds + 120) * 1000);
    std::cout << run.out << std::endl;
    ASSERT_TRUE(run.finished) << "the crowd did not end";
    EXPECT_NE(std::string::npos, run.out.find("succeeded " + std::to_string(kClients) + ", hung 0"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("stopped by itself")) << run.out;
    EXPECT_EQ(0u, run.exitCode);
    EXPECT_EQ(0u, CountLogLines(L"failed to start event thread"));
}

}  // namespace
