// The registration switches of the real WelkoUpdate.exe, seen from outside: the registry and the
// service control manager as another process finds them afterwards. All tests share one prefix, so
// each starts from a prefix with nothing registered.
#include <windows.h>

#include <gtest/gtest.h>

#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "support/CapturedProcess.h"
#include "support/FixedIds.h"
#include "support/RegistrationChecks.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"

namespace {

using namespace TestSupport;
using TestIds::kAppId;
using TestIds::kServiceLibId;

constexpr wchar_t kMainFolder[] = L"C:\\Program Files\\Welko";
constexpr wchar_t kQuoteFolder[] = L"C:\\Program Files\\Wel'ko";
constexpr wchar_t kHyphenFolder[] = L"C:\\my-tools";
constexpr wchar_t kServicesKey[] = L"System\\CurrentControlSet\\Services\\WelkoUpdate";

constexpr DWORD kExitFileNotFound = ERROR_FILE_NOT_FOUND;
constexpr DWORD kExitNoServiceController = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
constexpr DWORD kExitAppIdKeyMissing = 0x80070002;  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)

std::vector<std::wstring> Sorted(std::vector<std::wstring> entries)
{
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::wstring Quoted(const std::wstring& path)
{
    return L"\"" + path + L"\"";
}

// Script 106 as written for exe, below classKey of root.
void ExpectClassKeyTree(HKEY root, const std::wstring& classKey, const std::wstring& exe)
{
    struct KeyCase {
        const wchar_t* subKey;
        std::vector<std::wstring> values;
        std::vector<std::wstring> subKeys;
    };
    const KeyCase keys[] = {
        {L"",
         {L"@=s'WelkoUpdater Class'", std::wstring(L"AppID=s'") + kAppId + L"'"},
         {L"LocalServer32", L"Programmable", L"TypeLib", L"Version"}},
        {L"\\Programmable", {}, {}},
        {L"\\LocalServer32", {L"@=s'" + Quoted(exe) + L"'", L"ServerExecutable=s'" + exe + L"'"}, {}},
        {L"\\TypeLib", {std::wstring(L"@=s'") + kServiceLibId + L"'"}, {}},
        {L"\\Version", {L"@=s'1.0'"}, {}},
    };
    for (const auto& key : keys) {
        const auto contents = ReadKeyContents(root, classKey + key.subKey);
        ASSERT_TRUE(contents) << "missing: " << Narrow(classKey + key.subKey);
        EXPECT_EQ(Sorted(key.values), contents->values) << Narrow(classKey + key.subKey);
        EXPECT_EQ(Sorted(key.subKeys), contents->subKeys) << Narrow(classKey + key.subKey);
    }
}

// Script 101 as written for exe.
void ExpectEventSource(const std::wstring& exe)
{
    const auto contents = ReadKeyContents(HKEY_LOCAL_MACHINE, kEventSourceKey);
    ASSERT_TRUE(contents) << "no event-log source key";
    EXPECT_EQ(Sorted({L"EventMessageFile=s'" + exe + L"'", L"CategoryMessageFile=s'" + exe + L"'",
                      L"CategoryCount=d'2'", L"TypesSupported=d'7'"}),
              contents->values);
    EXPECT_TRUE(contents->subKeys.empty());
}

void ExpectAppIdValues(const std::vector<std::wstring>& values)
{
    const auto contents = ReadKeyContents(HKEY_CLASSES_ROOT, kAppIdKey);
    ASSERT_TRUE(contents) << "no AppID key";
    EXPECT_EQ(Sorted(values), contents->values);
    EXPECT_TRUE(contents->subKeys.empty());
}

void ExpectServiceCreatedFor(const std::wstring& exe)
{
    const auto config = QueryServiceConfiguration();
    ASSERT_TRUE(config) << "no service";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config->serviceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config->startType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config->errorControl);
    EXPECT_EQ(Quoted(exe), config->binaryPath);
    // Wine's QueryServiceConfigW leaves the dependencies out; the service control manager keeps
    // them in the service's key.
    EXPECT_EQ(std::vector<std::wstring>{L"RPCSS"},
              ReadRegMultiString(HKEY_LOCAL_MACHINE, kServicesKey, L"DependOnService"));
    EXPECT_EQ(L"LocalSystem", config->account);
}

void ExpectServiceRegistrationFor(const std::wstring& exe)
{
    ExpectServiceCreatedFor(exe);
    ExpectClassKeyTree(HKEY_CLASSES_ROOT, kClassKey, exe);
    ExpectEventSource(exe);
    ExpectAppIdValues({L"LocalService=s'WelkoUpdate'", L"ServiceParameters=s'/ComService'"});
    EXPECT_EQ(exe, ReadRegString(HKEY_CLASSES_ROOT, std::wstring(kTypeLibKey) + L"\\1.0\\409\\win32", L""));
}

class Registration : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_exe = new std::wstring(InstallProductCopy(kMainFolder)); }
    static void TearDownTestSuite()
    {
        ResetRegistration();
        delete s_exe;
        s_exe = nullptr;
    }

    void SetUp() override
    {
        ASSERT_FALSE(s_exe->empty()) << "WELKO_EXE is not set or the copy into the prefix failed";
        // With two service control managers, calls alternate between two databases.
        ASSERT_EQ(1, CountProcesses(L"services.exe")) << "the prefix must run exactly one services.exe";
        ASSERT_TRUE(ResetRegistration()) << "the service of an earlier test did not go away";
        ASSERT_EQ(kNothingRegistered, CaptureRegistrationState());
    }

    static const std::wstring& Exe() { return *s_exe; }

    // The exit code; a run that outlives the bound fails the test.
    static DWORD Run(const std::wstring& arguments, const std::wstring& exe, DWORD timeoutMs = 30000)
    {
        const ProcessResult result = RunProduct(exe, arguments, timeoutMs);
        EXPECT_TRUE(result.finished) << "still running after " << timeoutMs << " ms: " << Narrow(arguments);
        return result.exitCode;
    }
    static DWORD Run(const std::wstring& arguments) { return Run(arguments, Exe()); }

private:
    static std::wstring* s_exe;
};

std::wstring* Registration::s_exe = nullptr;

TEST_F(Registration, ServiceCreatesTheServiceAndWritesBothScriptsAndTheAppIdValues)
{
    EXPECT_EQ(0u, Run(L"/Service"));
    ExpectServiceRegistrationFor(Exe());
    EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());
}

TEST_F(Registration, RegServerAfterServiceLeavesAPlainLocalServer)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    EXPECT_EQ(0u, Run(L"/RegServer"));
    EXPECT_EQ(kPlainLocalServer, CaptureRegistrationState());
    ExpectClassKeyTree(HKEY_CLASSES_ROOT, kClassKey, Exe());
    ExpectEventSource(Exe());
    ExpectAppIdValues({});
}

TEST_F(Registration, UnregServerAfterServiceLeavesOnlyTheEmptyAppIdKey)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    ASSERT_EQ(kServiceRegistered, CaptureRegistrationState());
    EXPECT_EQ(0u, Run(L"/UnregServer"));
    EXPECT_EQ(kUnregistered, CaptureRegistrationState());
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    ExpectAppIdValues({});
}

TEST_F(Registration, UnregServerWithoutAppIdKeyUnregistersTheClassAndLeavesTheService)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    ASSERT_EQ(kServiceRegistered, CaptureRegistrationState());
    ASSERT_TRUE(DeleteRegTree(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_EQ(kExitAppIdKeyMissing, Run(L"/UnregServer"));
    RegistrationState expected = kNothingRegistered;
    expected.service = true;
    expected.eventSource = true;
    EXPECT_EQ(expected, CaptureRegistrationState());
    ExpectServiceCreatedFor(Exe());
}

TEST_F(Registration, RegServerPerUserWritesTheClassForTheUserAndTheRestForTheMachine)
{
    EXPECT_EQ(0u, Run(L"/RegServerPerUser"));
    ExpectClassKeyTree(HKEY_CURRENT_USER, kClassKeyInClasses, Exe());
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kClassKeyInClasses));
    ExpectEventSource(Exe());
    ExpectAppIdValues({});
    EXPECT_FALSE(ServiceExists());
}

TEST_F(Registration, RegServerPerUserDeletesAnExistingService)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    EXPECT_EQ(0u, Run(L"/RegServerPerUser"));
    EXPECT_FALSE(ServiceExists());
    ExpectAppIdValues({});
}

TEST_F(Registration, UnregServerPerUserRemovesTheUserClassKey)
{
    ASSERT_EQ(0u, Run(L"/RegServerPerUser"));
    ASSERT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kClassKeyInClasses));
    EXPECT_EQ(0u, Run(L"/UnregServerPerUser"));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kClassKeyInClasses));
    // Nothing of the user's type library registration stays, not even its empty keys.
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, std::wstring(L"Software\\Classes\\") + kTypeLibKey));
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kEventSourceKey));
    ExpectAppIdValues({});
}

TEST_F(Registration, PathWithASingleQuoteIsWrittenUnchanged)
{
    const std::wstring exe = InstallProductCopy(kQuoteFolder);
    ASSERT_EQ(std::wstring(kQuoteFolder) + L"\\WelkoUpdate.exe", exe);
    EXPECT_EQ(0u, Run(L"/Service", exe));
    ExpectServiceRegistrationFor(exe);
}

// What the process does with its command line, judged by its exit code and what it leaves behind.
TEST_F(Registration, CommandLineDecidesTheAction)
{
    struct OutcomeCase {
        const char* what;
        const wchar_t* folder;  // the copy that runs
        const wchar_t* before;  // a switch run first, or nullptr
        const wchar_t* arguments;
        DWORD exitCode;
        RegistrationState after;
    };
    const OutcomeCase cases[] = {
        {"-regserver acts like /RegServer", kMainFolder, L"/Service", L"-regserver", 0, kPlainLocalServer},
        {"/RegServerNow is no switch: Start finds no AppID key", kMainFolder, nullptr, L"/RegServerNow",
         kExitFileNotFound, kNothingRegistered},
        {"/Service /RegServer: RegServer wins", kMainFolder, nullptr, L"/Service /RegServer", 0,
         kPlainLocalServer},
        {"/RegServer /Service: RegServer wins", kMainFolder, nullptr, L"/RegServer /Service", 0,
         kPlainLocalServer},
        {"/UnregServer /RegServer: the leftmost decides", kMainFolder, L"/Service",
         L"/UnregServer /RegServer", 0, kUnregistered},
        {"a hyphen in the program's folder is no switch", kHyphenFolder, nullptr, L"", kExitFileNotFound,
         kNothingRegistered},
        {"no switch, nothing registered", kMainFolder, nullptr, L"", kExitFileNotFound, kNothingRegistered},
        // The dispatcher is slow to give up when no service control manager started the process.
        {"no switch, a local service, started from a console", kMainFolder, L"/Service", L"",
         kExitNoServiceController, kServiceRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ResetRegistration());
        const std::wstring exe = InstallProductCopy(c.folder);
        ASSERT_FALSE(exe.empty());
        if (c.before) {
            ASSERT_EQ(0u, Run(c.before));
        }
        EXPECT_EQ(c.exitCode, Run(c.arguments, exe, 60000));
        EXPECT_EQ(c.after, CaptureRegistrationState());
    }
}

// "/Service" again while the old service runs: the old process is sent a stop, and the same
// service, never deleted, starts the executable again.
TEST_F(Registration, SecondServiceWhileTheOldOneRunsStopsItAndKeepsTheService)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    const auto old = QueryServiceStatusNow();
    ASSERT_TRUE(old);
    System::ScopedHandle oldProcess(::OpenProcess(SYNCHRONIZE, FALSE, old->dwProcessId));
    ASSERT_TRUE(oldProcess);

    EXPECT_EQ(0u, Run(L"/Service", Exe(), 60000));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(oldProcess.Get(), 30000))
        << "the old service was not stopped";
    ExpectServiceRegistrationFor(Exe());
    EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    EXPECT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
}

// "/Service" again while another process holds a handle to the service, as a setup that stopped
// it does, or a services console: the service is updated where it stands, so the registration
// succeeds, the service outlives the handle and starts again.
TEST_F(Registration, SecondServiceWhileTheServiceIsHeldKeepsAWorkingService)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    System::ScopedServiceHandle held(::OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
    ASSERT_TRUE(held);

    EXPECT_EQ(0u, Run(L"/Service", Exe(), 60000));
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
    ExpectServiceRegistrationFor(Exe());

    held.Close();
    ::Sleep(500);
    EXPECT_TRUE(ServiceExists()) << "the service went with the last handle to it";
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    EXPECT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
}

// Whatever an earlier version or an administrator changed in the service's configuration, "/Service"
// leaves the values a new service gets, here for a copy of the executable in another folder.
TEST_F(Registration, SecondServiceRestoresEveryValueTheCreationGives)
{
    const std::wstring moved = InstallProductCopy(kHyphenFolder);
    ASSERT_FALSE(moved.empty());
    struct ChangeCase {
        const char* what;
        DWORD startType;
        DWORD errorControl;
        const wchar_t* binaryPath;
        const wchar_t* group;
        const wchar_t* dependencies;
        const wchar_t* displayName;
        const wchar_t* description;
    };
    const ChangeCase cases[] = {
        {"nothing changed", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        {"automatic start", SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        {"disabled, errors ignored", SERVICE_DISABLED, SERVICE_ERROR_IGNORE, nullptr, nullptr, nullptr,
         nullptr, nullptr},
        {"another program", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, L"C:\\windows\\notepad.exe -x", nullptr,
         nullptr, nullptr, nullptr},
        {"a group and other dependencies", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, L"Extended Base",
         L"Eventlog\0PlugPlay\0", nullptr, nullptr},
        {"a display name and a description", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
         L"Someone's Updater", L"set by an administrator"},
    };
    ASSERT_EQ(0u, Run(L"/Service"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
            System::ScopedServiceHandle service(
                ::OpenServiceW(manager.Get(), kServiceName, SERVICE_CHANGE_CONFIG));
            ASSERT_TRUE(service);
            ASSERT_TRUE(::ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, c.startType, c.errorControl,
                                               c.binaryPath, c.group, nullptr, c.dependencies, nullptr,
                                               nullptr, c.displayName));
            if (c.description) {
                SERVICE_DESCRIPTIONW description = {const_cast<wchar_t*>(c.description)};
                ASSERT_TRUE(::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description));
            }
        }
        EXPECT_EQ(0u, Run(L"/Service", moved, 60000));
        ExpectServiceRegistrationFor(moved);
        EXPECT_EQ(L"WelkoUpdate", ReadRegString(HKEY_LOCAL_MACHINE, kServicesKey, L"DisplayName"));
        EXPECT_EQ(L"", ReadRegString(HKEY_LOCAL_MACHINE, kServicesKey, L"Group").value_or(L""));
        EXPECT_EQ(L"", ReadRegString(HKEY_LOCAL_MACHINE, kServicesKey, L"Description").value_or(L""));
    }
}

// The service's access list as SDDL (owner and DACL); empty when it cannot be read.
std::wstring ServiceDescriptorText()
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), kServiceName, READ_CONTROL));
    if (!service) return std::wstring();
    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    if (!::QueryServiceObjectSecurity(service.Get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
        return std::wstring();
    System::ScopedLocalMem text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            buffer.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            reinterpret_cast<LPWSTR*>(text.Receive()), nullptr))
        return std::wstring();
    return static_cast<const wchar_t*>(text.Get());
}

// The failure actions as "reset/actions/reboot message/command"; "(not kept)" when the manager
// answers none at all.
std::wstring ServiceFailureActionsText()
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_CONFIG));
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (!service || !::QueryServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), &needed))
        return L"(not kept)";
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    return std::to_wstring(actions->dwResetPeriod) + L"/" + std::to_wstring(actions->cActions) + L"/" +
           (actions->lpRebootMsg ? actions->lpRebootMsg : L"") + L"/" +
           (actions->lpCommand ? actions->lpCommand : L"");
}

// What an administrator (or someone an earlier list let in) may have loosened on the service
// itself, each planted and read back: "/Service" brings the service back to what a creation gives:
// LocalSystem, no failure actions, and the manager's default access list owned by Administrators.
// Wine keeps the account; it accepts an access list and failure actions and keeps neither (every
// service answers the empty list "D:", and failure actions cannot be read at all, error 124): so
// those two are compared where a manager kept what was planted, and the unit suite "service" sees
// what registration sets through the table of those two calls.
TEST_F(Registration, SecondServiceResetsTheAccountTheAccessListAndTheFailureActions)
{
    const std::wstring kCreated =
        L"O:BAD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
        L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
    const std::wstring kLoose = L"O:BUD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BU)";
    ASSERT_EQ(0u, Run(L"/Service"));
    std::wstring plantedDescriptor;
    std::wstring plantedActions;
    {
        System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        System::ScopedServiceHandle service(::OpenServiceW(
            manager.Get(), kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_START | WRITE_DAC | WRITE_OWNER));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                           SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                           L"NT AUTHORITY\\LocalService", L"", nullptr));
        SC_ACTION restart[2] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RUN_COMMAND, 2000}};
        wchar_t rebootMessage[] = L"planted";
        wchar_t command[] = L"C:\\windows\\notepad.exe";
        SERVICE_FAILURE_ACTIONSW actions = {86400, rebootMessage, command, 2, restart};
        ASSERT_TRUE(::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions));
        System::ScopedLocalMem loose;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kLoose.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(loose.Receive()),
            nullptr));
        ASSERT_TRUE(::SetServiceObjectSecurity(service.Get(), DACL_SECURITY_INFORMATION, loose.Get()));
        ASSERT_TRUE(::SetServiceObjectSecurity(service.Get(), OWNER_SECURITY_INFORMATION, loose.Get()));
    }
    const auto planted = QueryServiceConfiguration();
    ASSERT_TRUE(planted);
    ASSERT_EQ(L"NT AUTHORITY\\LocalService", planted->account) << "the manager kept the planted account";
    plantedDescriptor = ServiceDescriptorText();
    plantedActions = ServiceFailureActionsText();

    EXPECT_EQ(0u, Run(L"/Service", Exe(), 60000));
    ExpectServiceRegistrationFor(Exe());  // the account LocalSystem among the rest
    const std::wstring descriptor = ServiceDescriptorText();
    const std::wstring actions = ServiceFailureActionsText();
    if (plantedDescriptor == kLoose) {
        EXPECT_EQ(kCreated, descriptor);
    } else {
        // Wine: what was planted never showed, so nothing after it can.
        EXPECT_EQ(L"D:", plantedDescriptor);
        EXPECT_EQ(plantedDescriptor, descriptor);
    }
    if (plantedActions != L"(not kept)") {
        EXPECT_EQ(L"86400/2/planted/C:\\windows\\notepad.exe", plantedActions);
        EXPECT_EQ(L"0/0//", actions);
    } else {
        EXPECT_EQ(L"(not kept)", actions);
    }
}

// "/Service" while the service that someone else deleted is still held: it cannot be updated or
// deleted again, so the run waits (bounded) for it to go and creates the new one.
TEST_F(Registration, ServiceAfterSomeoneElseDeletedItCreatesItOnceTheOldOneHasGone)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    System::ScopedServiceHandle held(::OpenServiceW(manager.Get(), kServiceName, DELETE));
    ASSERT_TRUE(held);
    ASSERT_TRUE(::DeleteService(held.Get()));
    TestThread release([&held] {
        ::Sleep(3000);
        held.Close();
    });

    EXPECT_EQ(0u, Run(L"/Service", Exe(), 60000));
    release.Join();
    ExpectServiceRegistrationFor(Exe());
    EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());
}

// "/RegServer" (or "/Service") right after "/UnregServer": the old service is still marked for
// deletion while it stops, or while another process holds a handle to it, and cannot be deleted
// again; the run waits (bounded) for it to go, as "/Service" does, and then registers.
TEST_F(Registration, RegistrationRightAfterUnregServerWaitsForTheOldServiceToGo)
{
    struct Case {
        const char* what;
        bool running;     // the service runs when /UnregServer sends its stop
        DWORD holdForMs;  // another process holds a handle to the deleted service this long
        const wchar_t* arguments;
        RegistrationState after;
    };
    const Case cases[] = {
        {"/RegServer while the old service stops", true, 0, L"/RegServer", kPlainLocalServer},
        {"/RegServer while a handle holds the old service", false, 3000, L"/RegServer", kPlainLocalServer},
        {"/Service while the old service stops", true, 0, L"/Service", kServiceRegistered},
        {"/RegServerPerUser while a handle holds the old service", false, 3000, L"/RegServerPerUser",
         RegistrationState{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ResetRegistration());
        ASSERT_EQ(0u, Run(L"/Service"));
        if (c.running) {
            ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
            ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
        }
        System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        System::ScopedServiceHandle held;
        if (c.holdForMs) {
            held.Reset(::OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
            ASSERT_TRUE(held);
        }
        ASSERT_EQ(0u, Run(L"/UnregServer"));
        ASSERT_TRUE(ServiceExists()) << "the old service went at once: nothing to wait for";
        TestThread release([&held, &c] {
            ::Sleep(c.holdForMs);
            held.Close();
        });

        CapturedProcess process(Quoted(Exe()) + L" " + c.arguments);
        ASSERT_TRUE(process.Started());
        const CapturedRun run = process.Wait(60000);
        release.Join();
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(0u, run.exitCode) << Describe(run);
        EXPECT_EQ("", run.err) << Describe(run);
        // The per-user class is not in the machine's view that the state reads.
        if (std::wstring(c.arguments) != L"/RegServerPerUser") {
            EXPECT_EQ(c.after, CaptureRegistrationState());
        }
        if (c.after.service) {
            ExpectServiceRegistrationFor(Exe());
        } else {
            EXPECT_FALSE(ServiceExists());
        }
        Run(std::wstring(c.arguments) == L"/RegServerPerUser" ? L"/UnregServerPerUser" : L"/UnregServer");
        RemoveServiceIfPresent();
    }
}

// A request for the usage prints the five switches and ends at once with 0, registered or not;
// any switch on the same line keeps its meaning and no usage is printed.
TEST_F(Registration, UsageIsPrintedOnlyWhenNoSwitchIsGiven)
{
    ASSERT_EQ(0u, Run(L"/Service"));
    struct UsageCase {
        const wchar_t* arguments;
        DWORD exitCode;
        bool usage;
        RegistrationState after;
    };
    const UsageCase cases[] = {
        {L"/?", 0, true, kServiceRegistered},
        {L"-h", 0, true, kServiceRegistered},
        {L"/help", 0, true, kServiceRegistered},
        {L"-HELP", 0, true, kServiceRegistered},
        {L"/? /RegServer", 0, false, kPlainLocalServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.arguments));
        CapturedProcess process(Quoted(Exe()) + L" " + c.arguments);
        ASSERT_TRUE(process.Started());
        const CapturedRun run = process.Wait(30000);
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(c.exitCode, run.exitCode) << Describe(run);
        const bool usage = run.out.find("usage: WelkoUpdate.exe") != std::string::npos;
        EXPECT_EQ(c.usage, usage) << Describe(run);
        if (c.usage) {
            for (const char* name :
                 {"/Service", "/RegServer", "/UnregServer", "/RegServerPerUser", "/UnregServerPerUser"})
                EXPECT_NE(std::string::npos, run.out.find("\n  " + std::string(name) + " ")) << name;
            EXPECT_EQ("", run.err) << Describe(run);
        }
        EXPECT_EQ(c.after, CaptureRegistrationState());
    }
}

// A step the service control manager refuses is written to standard error and to the debug log,
// with its reason, besides the message box that nobody sees in a silent install. Here the service
// was deleted while a handle held it, and the handle stays: the run waits its bounded 20 s for the
// service to go, then deleting it again is refused (1072, marked for deletion).
TEST_F(Registration, RefusedStepIsWrittenToStandardErrorAndTheDebugLog)
{
    ScratchFolder scratch;
    const std::wstring log = scratch.File(L"registration.log");
    RegistryValueGuard level(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel");
    RegistryValueGuard path(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogPath");
    level.SetDword(static_cast<DWORD>(-2));
    path.SetString(log);
    ASSERT_EQ(0u, Run(L"/Service"));
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    System::ScopedServiceHandle held(::OpenServiceW(manager.Get(), kServiceName, DELETE));
    ASSERT_TRUE(held);
    ASSERT_TRUE(::DeleteService(held.Get()));

    CapturedProcess process(Quoted(Exe()) + L" /RegServer");
    ASSERT_TRUE(process.Started());
    const DWORD begun = ::GetTickCount();
    const CapturedRun run = process.Wait(40000);
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_GE(::GetTickCount() - begun, 19000u) << "gave up before the bound";
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), run.exitCode) << Describe(run);
    EXPECT_EQ(
        "WelkoUpdate: Could not delete service [0x80070430]\nWelkoUpdate: /RegServer failed [0x80004005]\n",
        run.err)
        << Describe(run);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(1u, CountInDebugLog(log, L"Service: Could not delete service [0x80070430]"));
    EXPECT_EQ(1u, CountInDebugLog(log, L"Service: /RegServer failed [0x80004005]"));

    held.Close();
    const DWORD start = ::GetTickCount();
    while (ServiceExists() && ::GetTickCount() - start < 30000) ::Sleep(50);
    EXPECT_FALSE(ServiceExists());
}

}  // namespace
