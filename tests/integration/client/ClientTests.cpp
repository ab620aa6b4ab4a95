// welko-client as an administrator meets it: each situation, what the client prints (stdout for
// results, stderr for messages with a next step) and the exit code it returns, against the real
// service (the test build, pointed at the local update server on 127.0.0.1) and Wine's BITS.
//
// What Wine cannot show here: there is one account, so BITS never refuses to show the service's
// job to the client (the refusal's text is the same code path as any other lookup failure); the
// output is never a console, so the in-place progress line is not seen (the plain lines are).
// Wine's BITS crashes when a job is cancelled while it transfers, so the downloads that are
// cancelled here come from a server that holds its answer back (the job is still connecting).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/system/ScopedHolder.h"
#include "support/CapturedProcess.h"
#include "support/ServiceHarness.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

const wchar_t kNoJob[] = L"{00000000-0000-0000-0000-000000000000}";

std::unique_ptr<RegistryValueGuard> g_logLevel;
std::unique_ptr<RegistryValueGuard> g_baseUrl;
std::wstring g_exe;

std::wstring ServerUrl(const std::wstring& route)
{
    const char* port = getenv("WELKO_UPDATE_PORT");
    return L"http://127.0.0.1:" + Widen(port ? port : "0") + route + L"/ui/0/";
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using ClientRun = CapturedRun;

std::wstring ClientCommandLine(const std::wstring& arguments)
{
    const char* exe = getenv("WELKO_CLIENT_EXE");
    std::wstring command = L"\"" + WindowsPathOfUnixPath(exe ? exe : "") + L"\"";
    if (!arguments.empty()) command += L" " + arguments;
    return command;
}

// One run of welko-client, its output kept.
class ClientProcess : public CapturedProcess {
public:
    explicit ClientProcess(const std::wstring& arguments) : CapturedProcess(ClientCommandLine(arguments)) {}
};

ClientRun RunClient(const std::wstring& arguments, DWORD timeoutMs = 120000)
{
    ClientProcess client(arguments);
    EXPECT_TRUE(client.Started()) << Narrow(arguments);
    return client.Wait(timeoutMs);
}

bool ServiceIsStopped()
{
    const auto status = QueryServiceStatusNow();
    return status && status->dwCurrentState == SERVICE_STOPPED;
}

size_t CountLogLines(const std::wstring& text)
{
    const std::wstring log = ReadDebugLog(L"C:\\Program Files\\Welko\\debug.log");
    size_t count = 0;
    for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

std::wstring RecordedJobId()
{
    return ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId").value_or(kNoJob);
}

class WelkoClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_exe = InstallProductCopy(L"C:\\Program Files\\Welko", "WELKO_TESTHOOKS_EXE");
        ASSERT_FALSE(g_exe.empty());
        ASSERT_NE(nullptr, getenv("WELKO_CLIENT_EXE"));
        ASSERT_NE(nullptr, getenv("WELKO_UPDATE_PORT")) << "the suite runs beside the local update server";
        g_logLevel = std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel");
        g_logLevel->SetDword(4);
        g_baseUrl = std::make_unique<RegistryValueGuard>(
            HKEY_LOCAL_MACHINE, L"Software\\Welko\\Updater\\TestHooks", L"UpdateBaseUrl");
        g_baseUrl->SetString(ServerUrl(L""));
    }
    static void TearDownTestSuite()
    {
        RemoveServiceIfPresent();
        g_baseUrl.reset();
        g_logLevel.reset();
    }
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitialize(nullptr))); }
    void TearDown() override { ::CoUninitialize(); }

    static void Register()
    {
        if (ServiceExists()) return;
        const ProcessResult result = RunProduct(g_exe, L"/Service");
        ASSERT_TRUE(result.finished);
        ASSERT_EQ(0u, result.exitCode);
    }
};

// Before anything is registered, every verb that needs the service says what to run, and none
// returns a raw HRESULT.
TEST_F(WelkoClient, NothingRegisteredNamesTheSwitchThatRegisters)
{
    ASSERT_FALSE(ServiceExists());
    const wchar_t* kVerbs[] = {L"", L"state", L"status", L"download", L"cancel", L"install"};
    for (const wchar_t* verb : kVerbs) {
        SCOPED_TRACE(Narrow(verb));
        const ClientRun run = RunClient(verb);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(6u, run.exitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "not registered")) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "Next: run \"WelkoUpdate.exe /Service\" as an administrator"))
            << Describe(run);
    }
}

// The command line is read in full first: help and usage errors never activate the class, so the
// registered service stays stopped.
TEST_F(WelkoClient, HelpAndUsageErrorsNeverStartTheService)
{
    Register();
    ASSERT_TRUE(ServiceIsStopped());
    struct Row {
        const wchar_t* arguments;
        DWORD exitCode;
        const char* out;  // part of stdout; null: stdout stays empty
        const char* err;  // part of stderr; null: stderr stays empty
    };
    const Row kRows[] = {
        {L"--help", 0, "  14  any other failure", nullptr},
        {L"-h", 0, "exit codes:", nullptr},
        {L"download --help", 0, "--timeout SECONDS", nullptr},
        {L"bogus", 1, nullptr, "welko-client: unknown command \"bogus\""},
        {L"State", 1, nullptr, "unknown command \"State\""},
        {L"state extra", 1, nullptr, "\"extra\" is not an option of \"state\""},
        {L"status --show-ui", 1, nullptr, "\"--show-ui\" is not an option of \"status\""},
        {L"install --show-ui --show-ui", 1, nullptr, "\"--show-ui\" is not an option of \"install\""},
        {L"download --timeout", 1, nullptr, "--timeout needs a number of seconds"},
        {L"download --timeout 0", 1, nullptr, "--timeout needs a number of seconds"},
        {L"download --timeout 5s", 1, nullptr, "--timeout needs a number of seconds"},
        {L"cancel --json", 1, nullptr, "\"--json\" is not an option of \"cancel\""},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(Narrow(row.arguments));
        const ClientRun run = RunClient(row.arguments, 30000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(row.exitCode, run.exitCode) << Describe(run);
        if (row.out) {
            EXPECT_TRUE(Contains(run.out, row.out)) << Describe(run);
        } else {
            EXPECT_EQ("", run.out) << Describe(run);
        }
        if (row.err) {
            EXPECT_TRUE(Contains(run.err, row.err)) << Describe(run);
            EXPECT_TRUE(Contains(run.err, "usage: welko-client")) << "usage follows the message\n"
                                                                  << Describe(run);
        } else {
            EXPECT_EQ("", run.err) << Describe(run);
        }
        EXPECT_TRUE(ServiceIsStopped()) << "the service was started\n" << Describe(run);
    }
}

// status reads the service manager, the record and BITS and starts nothing; state asks the service.
TEST_F(WelkoClient, StatusShowsWhatServesTheClassWithoutStartingIt)
{
    Register();
    ASSERT_TRUE(ServiceIsStopped());
    ClientRun run = RunClient(L"status");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(
        run.out, "served by:  the service WelkoUpdate (\"C:\\Program Files\\Welko\\WelkoUpdate.exe\")"))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "  state:    stopped\n")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "BITS job: none recorded")) << Describe(run);
    EXPECT_TRUE(ServiceIsStopped()) << "status started the service";

    run = RunClient(L"state");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_EQ("download state: none\n", run.out) << Describe(run);
    const auto status = QueryServiceStatusNow();
    ASSERT_TRUE(status && status->dwCurrentState == SERVICE_RUNNING) << "state activates the class";

    run = RunClient(L"status --json");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"server\": {\"kind\": \"service\"")) << Describe(run);
    EXPECT_TRUE(
        Contains(run.out, "\"state\": \"running\", \"pid\": " + std::to_string(status->dwProcessId) + ","))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"bitsJob\": null")) << Describe(run);
    EXPECT_EQ("", run.err) << Describe(run);
}

// The download's outcomes, one after the other on the same service: each row leaves no download
// behind for the next.
TEST_F(WelkoClient, DownloadAndCancelNameTheirOutcome)
{
    Register();
    const std::vector<BYTE> served = ReadFileBytes(WindowsPathOfUnixPath(getenv("WELKO_UPDATE_SERVER_FILE")));
    ASSERT_FALSE(served.empty());
    struct Row {
        const char* why;
        const wchar_t* route;
        const wchar_t* arguments;
        DWORD exitCode;
        std::string out;   // part of stdout, or empty
        std::string err;   // part of stderr, or empty: then stderr stays empty
        bool cancelAfter;  // the row leaves a download that "cancel" ends
    };
    const Row kRows[] = {
        {"nothing to cancel", L"", L"cancel", 9, "", "there is no download to cancel", false},
        {"the server answers 404", L"/missing", L"download", 2, "download started\n",
         "the download ended in error: BITS reports 0x80190194, the server answered HTTP 404 (with the "
         "remote "
         "file) for http://127.0.0.1:",
         true},
        {"finished", L"", L"download --timeout 120", 0, "download finished\n  file: ", "", true},
        {"still connecting at the time limit", L"/slow", L"download --timeout 3", 12, "download started\n",
         "the download is still running after 3 s", false},
        {"a second download while one runs", L"/slow", L"download", 8, "", "a download is already running",
         true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        g_baseUrl->SetString(ServerUrl(row.route));
        const ClientRun run = RunClient(row.arguments);
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(row.exitCode, run.exitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.out, row.out)) << Describe(run);
        if (row.err.empty()) {
            EXPECT_EQ("", run.err) << Describe(run);
        } else {
            EXPECT_TRUE(Contains(run.err, row.err)) << Describe(run);
            EXPECT_TRUE(Contains(run.err, "  Next: ")) << Describe(run);
        }
        EXPECT_FALSE(Contains(run.out, "\r")) << "no in-place line when the output is a file\n"
                                              << Describe(run);
        if (row.exitCode == 0) {
            const std::wstring file =
                ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile").value_or(L"");
            EXPECT_TRUE(Contains(run.out, "  file: " + Narrow(file) +
                                              "\n  size: " + std::to_string(served.size()) + " bytes\n"))
                << Describe(run);
        }
        if (row.exitCode == 2) {
            const ClientRun status = RunClient(L"status --json");
            EXPECT_TRUE(Contains(status.out, "{\"readable\": true, \"state\": \"error\""))
                << Describe(status);
        }
        if (row.cancelAfter) {
            const ClientRun cancel = RunClient(L"cancel");
            EXPECT_EQ(0u, cancel.exitCode) << Describe(cancel);
            EXPECT_EQ("download cancelled\n", cancel.out) << Describe(cancel);
            EXPECT_EQ(kNoJob, RecordedJobId());
        }
    }
}

// A download that someone else ends while the client follows it: the client notices at once and
// says who ended it, rather than waiting out a time limit.
TEST_F(WelkoClient, DownloadEndsWhenSomeoneElseEndsIt)
{
    Register();
    struct Row {
        const char* why;
        bool stopService;  // else another client cancels
        DWORD exitCode;
        const char* err;
    };
    const Row kRows[] = {
        {"another client cancels", false, 10, "the download was cancelled by someone else"},
        {"the service is stopped", true, 11, "the service went away while the download ran"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        g_baseUrl->SetString(ServerUrl(L"/slow"));
        ClientProcess client(L"download");
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(PumpUntil([] { return RecordedJobId() != kNoJob; }, 30000))
            << "the download never started";
        // At once, before the client's object has polled even once: its poll compares with the
        // state the object holds, so the end reaches it all the same.
        const DWORD ended = ::GetTickCount();
        if (row.stopService) {
            EXPECT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
        } else {
            UpdaterConnection other = ConnectUpdater();
            ASSERT_EQ(S_OK, other.activation);
            EXPECT_EQ(S_OK, other.updater->CancelDownload());
            EXPECT_EQ(S_OK, DisconnectUpdater(other));
        }
        const ClientRun run = client.Wait(20000);
        ASSERT_TRUE(run.finished) << "the client did not notice\n" << Describe(run);
        EXPECT_LT(::GetTickCount() - ended, 15000u) << "noticed, not waited out";
        EXPECT_EQ(row.exitCode, run.exitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, row.err)) << Describe(run);
        if (row.stopService) {
            ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
            // The job outlives the service: the next activation finds it, and cancel ends it while
            // the server still holds its answer back.
            const ClientRun cancel = RunClient(L"cancel");
            EXPECT_EQ(0u, cancel.exitCode) << Describe(cancel);
        }
        EXPECT_EQ(kNoJob, RecordedJobId());
    }
}

// After /RegServer no service serves the class: COM starts the executable itself, and status,
// which has no service manager to ask, finds the process by its name. Runs last: it takes the
// service away.
TEST_F(WelkoClient, StatusNamesAPlainLocalServer)
{
    // The service process must have gone first: it runs the same executable.
    RemoveServiceIfPresent();
    const ProcessResult registered = RunProduct(g_exe, L"/RegServer");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(0u, registered.exitCode);
    ClientRun run = RunClient(L"status");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out,
                         "served by:  a plain local server, started by COM "
                         "(\"C:\\Program Files\\Welko\\WelkoUpdate.exe\")\n  state:    not running\n"))
        << Describe(run);

    run = RunClient(L"state");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    run = RunClient(L"status --json");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"server\": {\"kind\": \"local server\"")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"state\": \"running\", \"pid\": ")) << Describe(run);
    EXPECT_FALSE(Contains(run.out, "\"pid\": 0")) << Describe(run);
}

}  // namespace
