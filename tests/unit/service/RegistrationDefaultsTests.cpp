// What "/Service" sets again on a service that exists, beyond its configuration: the access list a
// creation gives (owned by Administrators), no description and no failure actions. Wine's service
// control manager accepts both calls and keeps neither (every service answers the empty list "D:";
// failure actions cannot be read back, error 124), so the calls go through the registration's table
// to a recorder that passes them on. The rest is Wine's real manager: a service of this test's own
// name, made, updated where it stands and deleted here.
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "service/ServiceDefaults.h"
#include "service/ServiceModule.h"
#include "support/ScopedOverride.h"

namespace {

constexpr wchar_t kTestServiceName[] = L"WelkoUpdateDefaultsTest";

struct Recorded {
    std::vector<std::wstring> security;  // "<what>:<SDDL of that part>"
    std::vector<std::wstring> config;    // "<level>:<contents>"
    DWORD failSecurityCall = 0;          // the 1-based call that fails with ERROR_ACCESS_DENIED
};
Recorded* g_recorded = nullptr;

BOOL WINAPI RecordSecurity(SC_HANDLE service, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor)
{
    System::ScopedLocalMem text;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, what, reinterpret_cast<LPWSTR*>(text.Receive()), nullptr);
    const std::wstring name = what == OWNER_SECURITY_INFORMATION  ? L"owner"
                              : what == DACL_SECURITY_INFORMATION ? L"dacl"
                                                                  : std::to_wstring(what);
    g_recorded->security.push_back(name + L":" +
                                   (text ? static_cast<const wchar_t*>(text.Get()) : L"(unreadable)"));
    if (g_recorded->security.size() == g_recorded->failSecurityCall) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return ::SetServiceObjectSecurity(service, what, descriptor);
}

BOOL WINAPI RecordConfig2(SC_HANDLE service, DWORD level, void* info)
{
    std::wstring contents;
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
        contents = L"description:" + std::wstring(description->lpDescription ? L"[" : L"(null)") +
                   (description->lpDescription ? std::wstring(description->lpDescription) + L"]" : L"");
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
        const auto text = [](const wchar_t* value) {
            return value ? L"[" + std::wstring(value) + L"]" : std::wstring(L"(null, unchanged)");
        };
        contents = L"failure actions: reset " + std::to_wstring(actions->dwResetPeriod) +
                   L", reboot message " + text(actions->lpRebootMsg) + L", command " +
                   text(actions->lpCommand) + L", " + std::to_wstring(actions->cActions) + L" actions" +
                   (actions->lpsaActions ? L"" : L" (list null, unchanged)");
    } else {
        contents = L"level " + std::to_wstring(level);
    }
    g_recorded->config.push_back(contents);
    return ::ChangeServiceConfig2W(service, level, info);
}

class RegistrationDefaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t path[MAX_PATH] = {};
        ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
        m_manager.Reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(m_manager);
        const std::wstring binary = L"\"" + std::wstring(path) + L"\"";
        System::ScopedServiceHandle made(
            ::CreateServiceW(m_manager.Get(), kTestServiceName, kTestServiceName, SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(made) << ::GetLastError();
        // The module works on the service of its own name: this test's, for the test's length.
        wcscpy(m_savedName, _AtlModule.m_szServiceName);
        wcscpy(_AtlModule.m_szServiceName, kTestServiceName);
        g_recorded = &m_recorded;
        ServiceDefaultsCalls() = {RecordSecurity, RecordConfig2};
    }
    void TearDown() override
    {
        m_calls.Restore();
        g_recorded = nullptr;
        wcscpy(_AtlModule.m_szServiceName, m_savedName);
        System::ScopedServiceHandle service(::OpenServiceW(m_manager.Get(), kTestServiceName, DELETE));
        if (service) ::DeleteService(service.Get());
    }

    Recorded m_recorded;
    System::ScopedServiceHandle m_manager;
    wchar_t m_savedName[256] = {};
    TestSupport::ScopedOverride<ServiceDefaultsApi> m_calls{ServiceDefaultsCalls()};
};

TEST_F(RegistrationDefaults, AServiceUpdatedWhereItStandsGetsTheCreationsAccessListAndNoFailureActions)
{
    EXPECT_EQ(CServiceModule::ServiceUpdate_Updated, _AtlModule.UpdateServiceInPlace());
    // The owner before the list: an owner let in earlier could otherwise write the list again.
    const std::vector<std::wstring> security = {
        L"owner:O:BA",
        L"dacl:D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
        L"(A;;CCLCSWLOCRRC;;;SU)"};
    EXPECT_EQ(security, m_recorded.security);
    const std::vector<std::wstring> config = {
        L"description:[]", L"failure actions: reset 0, reboot message [], command [], 0 actions"};
    EXPECT_EQ(config, m_recorded.config);
}

// A manager that refuses the access list fails the update, and says so.
TEST_F(RegistrationDefaults, ARefusedAccessListFailsTheUpdate)
{
    for (DWORD failing : {1u, 2u}) {
        m_recorded = Recorded();
        m_recorded.failSecurityCall = failing;
        EXPECT_EQ(CServiceModule::ServiceUpdate_Failed, _AtlModule.UpdateServiceInPlace())
            << "call " << failing;
        EXPECT_EQ(failing, m_recorded.security.size()) << "nothing after the refusal";
    }
}

}  // namespace
