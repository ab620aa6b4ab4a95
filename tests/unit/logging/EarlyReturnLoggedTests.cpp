// The logged early returns, through the process's debug log: a failure is written once with its
// code in the line's "[0x%x]" and returned; a success writes nothing and lets the function go on.
#include <windows.h>

#include <gtest/gtest.h>

#include "foundation/logging/Logging.h"
#include "support/LogCapture.h"

namespace {

const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_logging.log");

const HRESULT kReachedTheEnd = 0x00000077;  // a success code no step gives

int g_evaluations = 0;

HRESULT Step(HRESULT result)
{
    ++g_evaluations;
    return result;
}

HRESULT IfFailedLogged(HRESULT given)
{
    RETURN_IF_FAILED_LOGGED(Step(given), L"Test: failed to step %s [0x%x]", L"one");
    return kReachedTheEnd;
}

HRESULT Logged(HRESULT given)
{
    RETURN_HR_LOGGED(Step(given), L"Test: returned %s [0x%x]", L"one");
}

TEST(EarlyReturnLogged, AFailureIsWrittenOnceAndReturned)
{
    struct Case {
        const char* why;
        HRESULT given;
        HRESULT ifFailedLogged;
        const wchar_t* ifFailedLine;  // null: no line
        const wchar_t* loggedLine;
    };
    const Case kCases[] = {
        {"S_OK goes on, silently", S_OK, kReachedTheEnd, nullptr, L"Test: returned one [0x0]"},
        {"S_FALSE goes on too", S_FALSE, kReachedTheEnd, nullptr, L"Test: returned one [0x1]"},
        {"a failure", E_ACCESSDENIED, E_ACCESSDENIED, L"Test: failed to step one [0x80070005]",
         L"Test: returned one [0x80070005]"},
    };
    for (const Case& c : kCases) {
        {
            const TestSupport::LogSince log;
            g_evaluations = 0;
            EXPECT_EQ(c.ifFailedLogged, IfFailedLogged(c.given)) << c.why;
            EXPECT_EQ(1, g_evaluations) << c.why;
            const std::vector<std::wstring> expected =
                c.ifFailedLine ? std::vector<std::wstring>{c.ifFailedLine} : std::vector<std::wstring>{};
            EXPECT_EQ(expected, log.Texts()) << c.why << ": RETURN_IF_FAILED_LOGGED";
        }
        {
            const TestSupport::LogSince log;
            g_evaluations = 0;
            EXPECT_EQ(c.given, Logged(c.given)) << c.why;
            EXPECT_EQ(1, g_evaluations) << c.why;
            EXPECT_EQ(std::vector<std::wstring>{c.loggedLine}, log.Texts()) << c.why << ": RETURN_HR_LOGGED";
        }
    }
}

}  // namespace
