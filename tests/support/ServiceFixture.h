// A registered WelkoUpdate service in the test's own prefix, with the debug log on at the most
// detailed level, for integration tests that run the real service.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ServiceHarness.h"

namespace TestSupport {

class RegisteredService : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static const std::wstring& Exe() { return s_exe; }
    static std::wstring LogPath();
    // Lines of the debug log that contain text.
    static size_t CountLogLines(const std::wstring& text);

private:
    static std::wstring s_exe;
};

// Starts the service with args, then watches it without touching it: the ticks at which it was
// first seen RUNNING, STOP_PENDING and STOPPED (0 when not seen within timeoutMs).
struct IdleObservation {
    DWORD startError = 0;
    DWORD runningTick = 0;
    DWORD stopPendingTick = 0;
    DWORD stoppedTick = 0;
    DWORD exitCode = 0;
};
IdleObservation ObserveIdleRun(const std::vector<std::wstring>& args, DWORD timeoutMs);

// A run that held the start-up lock: the service stopped by itself about 120 s after RUNNING
// (60 s of start-up lock, then one idle period), with exit code 0 and the stop's pause.
void ExpectStoppedAfterStartupLockAndIdlePeriod(const IdleObservation& seen);

}  // namespace TestSupport
