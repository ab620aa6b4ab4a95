#include <gtest/gtest.h>

#include "jobs/UpdateServer.h"
#include "support/TestSupport.h"

namespace {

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

TEST(UpdateUrl, BaseIsAnHttpUrlOfTheUpdateServersPath)
{
    TestSupport::RegistryValueGuard hook(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Updater\\TestHooks",
                                         L"UpdateBaseUrl");
    hook.Delete();
    const std::wstring base = Jobs::UpdateBaseUrl();
    EXPECT_EQ(0u, base.find(L"http://")) << TestSupport::Narrow(base);
    ASSERT_GE(base.size(), 6u);
    EXPECT_EQ(L"/ui/0/", base.substr(base.size() - 6));

    // The test build takes the address of the tests' local server from its hook value.
    hook.SetString(L"http://127.0.0.1:4711/ui/0/");
    EXPECT_EQ(L"http://127.0.0.1:4711/ui/0/", Jobs::UpdateBaseUrl());
}

}  // namespace
