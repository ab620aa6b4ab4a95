// The ground floor's early returns: what each returns for the values a step gives, that a value
// which does not end the function lets it go on, and that the expression is evaluated once.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/system/HResult.h"

namespace {

const HRESULT kReachedTheEnd = 0x00000077;  // a success code no step gives

int g_evaluations = 0;

HRESULT Step(HRESULT result)
{
    ++g_evaluations;
    return result;
}

HRESULT IfFailed(HRESULT given)
{
    RETURN_IF_FAILED(Step(given));
    return kReachedTheEnd;
}

HRESULT IfFalseOrFailed(HRESULT given)
{
    RETURN_IF_FALSE_OR_FAILED(Step(given));
    return kReachedTheEnd;
}

TEST(EarlyReturn, EachFormReturnsWhatItNamesAndEvaluatesOnce)
{
    struct Case {
        const char* why;
        HRESULT given;
        HRESULT ifFailed;
        HRESULT ifFalseOrFailed;
    };
    const Case kCases[] = {
        {"S_OK goes on", S_OK, kReachedTheEnd, kReachedTheEnd},
        {"S_FALSE: nothing to do, a success", S_FALSE, kReachedTheEnd, S_OK},
        {"another success code", 0x00040200, kReachedTheEnd, S_OK},
        {"a failure is returned as it is", E_ACCESSDENIED, E_ACCESSDENIED, E_ACCESSDENIED},
        {"a Win32 failure as an HRESULT", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : kCases) {
        g_evaluations = 0;
        EXPECT_EQ(c.ifFailed, IfFailed(c.given)) << c.why << ": RETURN_IF_FAILED";
        EXPECT_EQ(1, g_evaluations) << c.why << ": RETURN_IF_FAILED";
        g_evaluations = 0;
        EXPECT_EQ(c.ifFalseOrFailed, IfFalseOrFailed(c.given)) << c.why << ": RETURN_IF_FALSE_OR_FAILED";
        EXPECT_EQ(1, g_evaluations) << c.why << ": RETURN_IF_FALSE_OR_FAILED";
    }
}

}  // namespace
