// The OS version classes: the table of reported versions and their classes, the cache, the
// Vista-or-later question, and the classes Wine really reports under its per-program version
// setting.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "TokensTestSupport.h"
#include "security/AccessTokens.h"
#include "support/TestSupport.h"

namespace {

using TokensTest::Facts;
using TokensTest::FakeSecurityFacts;

constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
constexpr DWORD kWindows9x = VER_PLATFORM_WIN32_WINDOWS;

// Through the version query of the table. What Wine cannot show: a query that fails, 5.3 (never
// released), and 6.3 or 10.0 as the answer (Wine, as Windows, gives a program whose manifest names
// no later system 6.2 on 8.1 and 10); the versions Wine can pretend to be follow below, for real.
TEST(OsVersion, EachReportedVersionFallsInItsClass)
{
    struct Case {
        const char* why;
        std::optional<Facts::Version> version;
        OsVersionClass expected;
        bool vistaOrLater;
    };
    const Case cases[] = {
        {"the query fails", std::nullopt, OsVersion_Unknown, false},
        {"Windows 95 is no NT", Facts::Version{kWindows9x, 4, 0}, OsVersion_Legacy, false},
        {"Windows 98 is no NT", Facts::Version{kWindows9x, 4, 10}, OsVersion_Legacy, false},
        {"NT 3.51", Facts::Version{kNt, 3, 51}, OsVersion_Legacy, false},
        {"NT 4.0", Facts::Version{kNt, 4, 0}, OsVersion_Legacy, false},
        {"5.0 Windows 2000", Facts::Version{kNt, 5, 0}, OsVersion_Win2000, false},
        {"5.1 Windows XP", Facts::Version{kNt, 5, 1}, OsVersion_WinXP, false},
        {"5.2 Windows Server 2003", Facts::Version{kNt, 5, 2}, OsVersion_Win2003, false},
        {"5.3 was never released", Facts::Version{kNt, 5, 3}, OsVersion_Unknown, false},
        {"6.0 Windows Vista", Facts::Version{kNt, 6, 0}, OsVersion_Vista, true},
        {"6.1 Windows 7", Facts::Version{kNt, 6, 1}, OsVersion_Win7, true},
        {"6.2 Windows 8", Facts::Version{kNt, 6, 2}, OsVersion_Win8, true},
        {"6.3 Windows 8.1", Facts::Version{kNt, 6, 3}, OsVersion_Later, true},
        {"6.4, a later minor version of 6", Facts::Version{kNt, 6, 4}, OsVersion_Later, true},
        {"10.0 Windows 10", Facts::Version{kNt, 10, 0}, OsVersion_Later, true},
        {"7.0, a later major version", Facts::Version{kNt, 7, 0}, OsVersion_Later, true},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.version = c.version;
        FakeSecurityFacts fake(facts);
        EXPECT_EQ(c.expected, GetOsVersionClass()) << c.why;
        EXPECT_EQ(c.vistaOrLater, IsOsVersion(OsVersion_Vista, true)) << c.why;
    }
}

// Through the table, which counts the queries.
TEST(OsVersion, TheFirstAnswerIsKeptForTheProcess)
{
    Facts facts;
    facts.version = Facts::Version{kNt, 6, 1};
    FakeSecurityFacts fake(facts);
    EXPECT_EQ(OsVersion_Win7, GetOsVersionClass());
    fake.facts().version = Facts::Version{kNt, 5, 1};
    EXPECT_EQ(OsVersion_Win7, GetOsVersionClass()) << "a later answer of the query is not asked for";
    EXPECT_TRUE(IsOsVersion(OsVersion_Vista, true));
    EXPECT_EQ(1, fake.observed().versionQueries);

    ForgetOsVersionClass();
    fake.facts().version = std::optional<Facts::Version>();
    EXPECT_EQ(OsVersion_Unknown, GetOsVersionClass());
    fake.facts().version = Facts::Version{kNt, 6, 1};
    EXPECT_EQ(OsVersion_Unknown, GetOsVersionClass()) << "a failed query is not repeated";
    EXPECT_EQ(2, fake.observed().versionQueries);
}

TEST(OsVersion, IsOsVersionComparesWithTheCurrentClass)
{
    struct Case {
        Facts::Version current;
        OsVersionClass asked;
        bool orLater;
        bool expected;
        const char* why;
    };
    const Case cases[] = {
        {{kNt, 6, 1}, OsVersion_Win7, false, true, "the same class"},
        {{kNt, 6, 1}, OsVersion_Vista, false, false, "a greater class without the or-later flag"},
        {{kNt, 6, 1}, OsVersion_Vista, true, true, "a greater class with the flag"},
        {{kNt, 6, 1}, OsVersion_Win8, true, false, "a smaller class, even with the flag"},
        {{kNt, 10, 0}, OsVersion_Win8, true, true, "a later system is greater than every known one"},
        {{kNt, 10, 0}, OsVersion_Later, false, true, "every later system has one class"},
        {{kNt, 5, 1}, OsVersion_Vista, true, false, "XP is before Vista"},
        {{kNt, 5, 3}, OsVersion_Unknown, false, true, "an undetermined class is asked as such"},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.version = c.current;
        FakeSecurityFacts fake(facts);
        EXPECT_EQ(c.expected, IsOsVersion(c.asked, c.orLater))
            << c.why << ": " << c.current.major << "." << c.current.minor << " asked " << c.asked;
    }
}

// For real: a probe with the product's manifest, run under each of Wine's version settings
// (HKCU\Software\Wine\AppDefaults\<exe>\Version), exits with the class it works out.
TEST(OsVersion, WineVersionSettingsGiveTheirClasses)
{
    struct Case {
        const wchar_t* setting;
        OsVersionClass expected;
        const char* why;
    };
    const Case cases[] = {
        {L"win95", OsVersion_Legacy, "Windows 95 is no NT"},
        {L"win98", OsVersion_Legacy, "Windows 98 is no NT"},
        {L"nt40", OsVersion_Legacy, "NT 4.0"},
        {L"win2k", OsVersion_Win2000, "5.0"},
        {L"winxp", OsVersion_WinXP, "5.1"},
        {L"win2003", OsVersion_Win2003, "5.2"},
        {L"vista", OsVersion_Vista, "6.0"},
        {L"win7", OsVersion_Win7, "6.1"},
        {L"win8", OsVersion_Win8, "6.2"},
        // The manifest names 8.1 and 10 among its systems, so they report their own versions.
        {L"win81", OsVersion_Later, "8.1 is 6.3"},
        {L"win10", OsVersion_Later, "10 is 10.0"},
    };
    const std::wstring probe = TokensTest::HelperPath(L"welko_osclass_probe.exe");
    ASSERT_TRUE(TestSupport::FileExists(probe)) << "the build makes " << TestSupport::Narrow(probe);
    const wchar_t appDefaults[] = L"Software\\Wine\\AppDefaults\\welko_osclass_probe.exe";
    {
        TestSupport::RegistryValueGuard setting(HKEY_CURRENT_USER, appDefaults, L"Version");
        for (const Case& c : cases) {
            setting.SetString(c.setting);
            const TestSupport::ProcessResult result = TestSupport::RunProcess(L"\"" + probe + L"\"", 30000);
            ASSERT_TRUE(result.finished) << TestSupport::Narrow(c.setting);
            EXPECT_EQ(static_cast<DWORD>(c.expected), result.exitCode)
                << TestSupport::Narrow(c.setting) << ": " << c.why;
        }
    }
    // The guard put the value back; the key it needed goes too.
    ::RegDeleteKeyW(HKEY_CURRENT_USER, appDefaults);
}

}  // namespace
