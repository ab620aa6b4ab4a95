#include "support/ServiceFixture.h"

#include <memory>

#include "resources/SettingsContract.h"
#include "support/ProductUnderTest.h"

namespace TestSupport {

std::wstring RegisteredService::s_exe;

namespace {
// The service reads the level at its own start, so the value stays for the whole suite.
std::unique_ptr<RegistryValueGuard> g_logLevel;
}  // namespace

void RegisteredService::SetUpTestSuite()
{
    s_exe = InstallProductCopy(kProductFolder);
    ASSERT_FALSE(s_exe.empty()) << "WELKO_EXE must name the built executable";
    g_logLevel =
        std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, kSettingsKey, Settings::kLogLevelValue);
    g_logLevel->SetDword(4);
    const ProcessResult result = RunProduct(s_exe, L"/Service");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(0u, result.exitCode);
    ASSERT_TRUE(ServiceExists());
}

void RegisteredService::TearDownTestSuite()
{
    RemoveServiceIfPresent();
    RunProduct(s_exe, L"/UnregServer");
    g_logLevel.reset();
}

std::wstring RegisteredService::LogPath()
{
    return kProductDebugLog;
}

size_t RegisteredService::CountLogLines(const std::wstring& text)
{
    return CountInDebugLog(LogPath(), text);
}

IdleObservation ObserveIdleRun(const std::vector<std::wstring>& args, DWORD timeoutMs)
{
    IdleObservation seen;
    seen.startError = StartServiceWithArgs(args);
    if (seen.startError != ERROR_SUCCESS) return seen;
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < timeoutMs && !seen.stoppedTick) {
        const auto status = QueryServiceStatusNow();
        const DWORD now = ::GetTickCount();
        if (status) {
            if (status->dwCurrentState == SERVICE_RUNNING && !seen.runningTick) seen.runningTick = now;
            if (status->dwCurrentState == SERVICE_STOP_PENDING && !seen.stopPendingTick)
                seen.stopPendingTick = now;
            if (status->dwCurrentState == SERVICE_STOPPED && seen.runningTick) {
                seen.stoppedTick = now;
                seen.exitCode = status->dwWin32ExitCode;
            }
        }
        ::Sleep(50);
    }
    return seen;
}

}  // namespace TestSupport

namespace TestSupport {

void ExpectStoppedAfterStartupLockAndIdlePeriod(const IdleObservation& seen)
{
    ASSERT_EQ(0u, seen.startError);
    ASSERT_NE(0u, seen.runningTick);
    ASSERT_NE(0u, seen.stopPendingTick) << "the service never stopped for idleness";
    const DWORD idle = seen.stopPendingTick - seen.runningTick;
    // 60 s of start-up lock and 60 s of idle period; the upper bound leaves room for a loaded
    // machine running the other suites beside this one.
    EXPECT_GE(idle, 118000u);
    EXPECT_LE(idle, 140000u);
    ASSERT_NE(0u, seen.stoppedTick);
    EXPECT_EQ(0u, seen.exitCode);
    EXPECT_GE(seen.stoppedTick - seen.stopPendingTick, 950u) << "the pause after revoking the class objects";
}

}  // namespace TestSupport
