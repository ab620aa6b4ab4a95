/*
 * Checks how the update URL is built and which base it starts from. The first two tests work on
 * plain strings: a version appended to a base, and the form of the built-in base. The last one
 * goes through the machine's registry: each row stores a value, asks Jobs::UpdateBaseUrl for the
 * base in force, and then counts what was logged. Its rows share one registry value and one log,
 * so storing, opening the log window, asking and counting must stay in that order.
 */
#include <gtest/gtest.h>

#include <string>

#include "jobs/UpdateServer.h"
#include "support/LogCapture.h"
#include "support/RegValue.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

// The initializer runs before main, so the call is made ahead of every test body.
const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_jobs_download.log");

using TestSupport::RegValue;

TEST(UpdateUrl, CarriesTheInstalledVersion)
{
    struct Case {
        unsigned major, minor, build, revision;
        const wchar_t* expected;
    };
    const Case kCases[] = {
        {5, 8, 0, 154, L"http://127.0.0.1:8080/ui/0/5.8.0.154/en/upgrade"},
        {0, 0, 0, 0, L"http://127.0.0.1:8080/ui/0/0.0.0.0/en/upgrade"},  // no installed client
        {65535, 65535, 65535, 65535, L"http://127.0.0.1:8080/ui/0/65535.65535.65535.65535/en/upgrade"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(c.expected,
                  Jobs::BuildUpdateUrl(L"http://127.0.0.1:8080/ui/0/", c.major, c.minor, c.build, c.revision))
            << TestSupport::Narrow(c.expected);
    }
}

TEST(UpdateUrl, BuiltInBaseIsAnHttpsUrlOfTheUpdateServersPath)
{
    const std::wstring base = Jobs::BuiltInUpdateBaseUrl();
    EXPECT_TRUE(Jobs::IsAcceptableUpdateBaseUrl(base)) << TestSupport::Narrow(base);
    EXPECT_EQ(0u, base.find(L"https://"))
        << "encrypted and authenticated by default: " << TestSupport::Narrow(base);
    // Stops the test on a shorter string, where size() - 6 would wrap around and substr would
    // throw.
    ASSERT_GE(base.size(), 6u);
    EXPECT_EQ(L"/ui/0/", base.substr(base.size() - 6));
}

// The administrator's UpdateBaseUrl replaces the built-in base when it is an http:// or https://
// URL of sensible length; anything else is logged and changes nothing.
TEST(UpdateUrl, AdministratorsBaseReplacesTheBuiltInOneOnlyWhenItIsAUrl)
{
    const std::wstring builtIn = Jobs::BuiltInUpdateBaseUrl();
    // The fixed start has 23 characters and the closing slash is one more, hence the 24. Ending in
    // a slash matters: one added to a base already at the limit would change the expected result.
    const std::wstring longest =
        L"https://mirror.example/" + std::wstring(Jobs::kMaxUpdateBaseUrlChars - 24, L'a') + L"/";
    ASSERT_EQ(Jobs::kMaxUpdateBaseUrlChars, longest.size());
    const DWORD number = 4711;
    // The written \0 plus the literal's own terminator give the two NULs that end a REG_MULTI_SZ
    // list; sizeof counts both.
    const wchar_t multi[] = L"http://127.0.0.1/ui/0/\0";
    struct Case {
        const char* what;
        RegValue value;
        std::wstring expected;  // empty: the built-in base
        const wchar_t* logged;  // the warning's text, or nullptr when nothing is logged
    };
    const Case kCases[] = {
        {"missing", RegValue::Missing(), L"", nullptr},
        {"http with a port", RegValue::String(L"http://127.0.0.1:4711/ui/0/"), L"http://127.0.0.1:4711/ui/0/",
         nullptr},
        {"https, scheme in capitals", RegValue::String(L"HTTPS://localhost:8443/ui/0/"),
         L"HTTPS://localhost:8443/ui/0/", nullptr},
        {"no trailing slash gets one", RegValue::String(L"https://mirror.example/welko/ui/0"),
         L"https://mirror.example/welko/ui/0/", nullptr},
        {"bare host", RegValue::String(L"http://mirror.example"), L"http://mirror.example/", nullptr},
        {"longest allowed", RegValue::String(longest), longest, nullptr},
        {"one character too long", RegValue::String(longest + L"b"), L"", L"longer than 1024 characters"},
        {"far too long", RegValue::String(std::wstring(5000, L'h')), L"", L"longer than 1024 characters"},
        {"empty", RegValue::String(L""), L"", L"UpdateBaseUrl [] is not"},
        {"other scheme", RegValue::String(L"ftp://127.0.0.1/ui/0/"), L"", L"is not an http"},
        {"file URL", RegValue::String(L"file:///C:/updates/"), L"", L"is not an http"},
        {"UNC path", RegValue::String(L"\\\\server\\share\\"), L"", L"is not an http"},
        {"scheme only", RegValue::String(L"https://"), L"", L"is not an http"},
        {"no host", RegValue::String(L"http:///ui/0/"), L"", L"is not an http"},
        {"port without host", RegValue::String(L"http://:80/ui/0/"), L"", L"is not an http"},
        {"space inside", RegValue::String(L"http://127.0.0.1/u i/0/"), L"", L"is not an http"},
        {"leading space", RegValue::String(L" http://127.0.0.1/ui/0/"), L"", L"is not an http"},
        {"line break", RegValue::String(L"http://127.0.0.1/ui/0/\r\nX: y"), L"", L"is not an http"},
        {"query swallows the version", RegValue::String(L"http://127.0.0.1/get?path="), L"",
         L"is not an http"},
        {"fragment", RegValue::String(L"http://127.0.0.1/ui/0/#"), L"", L"is not an http"},
        {"non-ASCII", RegValue::String(L"http://m\u00e9rror.example/ui/0/"), L"", L"is not an http"},
        {"expandable string", RegValue::String(L"http://127.0.0.1/ui/0/", REG_EXPAND_SZ), L"",
         L"is not a REG_SZ value (type 2)"},
        {"multi-string", RegValue::Raw(REG_MULTI_SZ, multi, sizeof(multi)), L"",
         L"is not a REG_SZ value (type 7)"},
        {"DWORD", RegValue::Raw(REG_DWORD, &number, sizeof(number)), L"", L"is not a REG_SZ value (type 4)"},
    };
    TestSupport::RegistryValueGuard setting(HKEY_LOCAL_MACHINE, TestSupport::kSettingsKey, L"UpdateBaseUrl");
    for (const auto& c : kCases) {
        TestSupport::ApplyRegValue(setting, c.value);
        // Made anew for each row, since many rows expect the same text exactly once.
        TestSupport::LogSince log;
        const std::wstring base = Jobs::UpdateBaseUrl();
        EXPECT_EQ(c.expected.empty() ? builtIn : c.expected, base) << c.what;
        // Counted for accepted and missing values too, which must leave no such line.
        const size_t warnings = log.Count(L"BitsJob: UpdateBaseUrl");
        if (c.logged) {
            EXPECT_EQ(1u, warnings) << c.what;
            EXPECT_EQ(1u, log.Count(c.logged)) << c.what;
            EXPECT_EQ(1u, log.Count(L"the built-in base is used")) << c.what;
        } else {
            EXPECT_EQ(0u, warnings) << c.what;
        }
    }
}

}  // namespace
