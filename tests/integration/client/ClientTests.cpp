// welko-client as an administrator meets it: each situation, what the client prints (stdout for
// results, stderr for messages with a next step) and the exit code it returns, against the real
// service (the product, pointed at the local update server on 127.0.0.1 by its UpdateBaseUrl
// setting) and Wine's BITS.
//
// What Wine cannot show here: there is one account, so BITS never refuses to show the service's
// job to the client (the refusal's text is the same code path as any other lookup failure); the
// output is never a console, so the in-place progress line is not seen (the plain lines are).
// Wine's BITS crashes when a job is cancelled while it transfers, so the downloads that are
// cancelled here come from a server that holds its answer back (the job is still connecting).
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/system/ScopedHolder.h"
#include "support/ApartmentTest.h"
#include "support/CapturedProcess.h"
#include "support/InstallTestSupport.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

ProductUnderTest g_product;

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

// A port of 127.0.0.1 where nothing listens: the system picks it, and it is closed again.
unsigned short UnusedLoopbackPort()
{
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 9;
    unsigned short port = 9;
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (probe != INVALID_SOCKET &&
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (probe != INVALID_SOCKET) ::closesocket(probe);
    ::WSACleanup();
    return port;
}

bool ReadRegDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD* value)
{
    DWORD bytes = sizeof(*value);
    return ::RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, value, &bytes) == ERROR_SUCCESS;
}

class WelkoClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(KeepThreadInApartmentForTheProcess());
        ASSERT_NO_FATAL_FAILURE(g_product.Install());
        ASSERT_NE(nullptr, getenv("WELKO_CLIENT_EXE"));
        ASSERT_NO_FATAL_FAILURE(RequireUpdateServer());
        g_product.SetBaseUrl(UpdateServerUrl());
    }
    static void TearDownTestSuite() { g_product.Remove(); }
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitialize(nullptr))); }
    void TearDown() override { ::CoUninitialize(); }

    static void Register()
    {
        if (ServiceExists()) return;
        g_product.RegisterService();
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
        {L"--help", 0, "  15  download, update: up to date", nullptr},
        {L"update --help", 0, "usage: welko-client update [--timeout SECONDS]\n", nullptr},
        {L"-h", 0, "exit codes:", nullptr},
        {L"--version", 0, "welko-client 1.0.0.0\n", nullptr},
        // One verb's help is that verb's usage alone.
        {L"download --help", 0, "usage: welko-client download [--timeout SECONDS]\n", nullptr},
        {L"install /?", 0, "usage: welko-client install [--show-ui] [--timeout SECONDS]\n", nullptr},
        {L"bogus", 1, nullptr, "welko-client: unknown command \"bogus\""},
        {L"State", 1, nullptr, "unknown command \"State\""},
        {L"--version extra", 1, nullptr, "\"--version\" takes nothing after it"},
        {L"state extra", 1, nullptr, "\"extra\" is not an option of \"state\""},
        {L"status --show-ui", 1, nullptr, "\"--show-ui\" is not an option of \"status\""},
        {L"install --show-ui --show-ui", 1, nullptr, "\"--show-ui\" is given twice"},
        {L"download --timeout 5 --timeout 5", 1, nullptr, "\"--timeout\" is given twice"},
        {L"download --timeout", 1, nullptr, "--timeout needs a number of seconds from 1 to 86400"},
        {L"download --timeout 0", 1, nullptr, "--timeout needs a number of seconds from 1 to 86400"},
        {L"download --timeout 86401", 1, nullptr, "--timeout needs a number of seconds from 1 to 86400"},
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
            // One line, and the way to the whole usage.
            EXPECT_TRUE(Contains(run.err, row.err)) << Describe(run);
            EXPECT_TRUE(Contains(run.err, "; see \"welko-client --help\".\n")) << Describe(run);
            EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << Describe(run);
        } else {
            EXPECT_EQ("", run.err) << Describe(run);
        }
        if (row.exitCode == 0 && Contains(row.out ? row.out : "", "usage: welko-client ")) {
            EXPECT_FALSE(Contains(run.out, "exit codes:")) << "one verb's usage only\n" << Describe(run);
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
        run.out, "served by:  the service WelkoUpdate (\"C:\\Program Files (x86)\\Welko\\WelkoUpdate.exe\")"))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "  version:  1.0.0.0\n  state:    stopped\n")) << Describe(run);
    // The service manager's code for a service that has not run yet, in words.
    EXPECT_TRUE(Contains(run.out, "  exit code: 1077: not started since the machine started"))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "BITS job: none recorded")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "last install: none attempted\n")) << Describe(run);
    EXPECT_TRUE(ServiceIsStopped()) << "status started the service";

    run = RunClient(L"state");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_EQ("download state: none\n", run.out) << Describe(run);
    const auto status = QueryServiceStatusNow();
    ASSERT_TRUE(status && status->dwCurrentState == SERVICE_RUNNING) << "state activates the class";

    run = RunClient(L"status --json");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "  \"schemaVersion\": 2,\n")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"client\": {\"version\": \"1.0.0.0\"}")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"installedClient\": {\"path\": null, \"version\": null}"))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"updateBaseUrl\": {\"set\": \"" + Narrow(UpdateServerUrl()) +
                                      "\", \"accepted\": true, \"problem\": null, \"inEffect\": \"" +
                                      Narrow(UpdateServerUrl()) + "\""))
        << Describe(run);
    // Wine's Task Scheduler answers for a task that is not registered; the setup registers it.
    EXPECT_TRUE(Contains(run.out, "\"scheduledTask\": {\"name\": \"\\\\WelkoUpdateCheck\", \"readable\": "))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"server\": {\"kind\": \"service\", \"classRegistered\": true"))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"version\": \"1.0.0.0\", \"state\": \"running\", \"pid\": " +
                                      std::to_string(status->dwProcessId) + ","))
        << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"exitCode\": \"0x00000000\", \"queryError\": null}")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"download\": {\"state\": \"none\", \"cause\": null,")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"bitsJob\": null")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"lastInstall\": null")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"lastSetup\": null")) << Describe(run);
    EXPECT_EQ("", run.err) << Describe(run);
}

// The download's outcomes, one after the other on the same service: each row leaves no download
// behind for the next.
TEST_F(WelkoClient, DownloadAndCancelNameTheirOutcome)
{
    Register();
    const std::vector<BYTE> served = ReadFileBytes(WindowsPathOfUnixPath(getenv("WELKO_UPDATE_SERVER_FILE")));
    ASSERT_FALSE(served.empty());
    const std::wstring port = Widen(getenv("WELKO_UPDATE_PORT"));
    const std::wstring closed = std::to_wstring(UnusedLoopbackPort());
    struct Row {
        const char* why;
        std::wstring base;  // the update base URL
        const wchar_t* arguments;
        DWORD exitCode;
        std::string out;  // part of stdout, or empty
        std::string err;  // part of stderr, or empty: then stderr stays empty
        // What a second "download" of the same moment answers, or null: none is run.
        const wchar_t* again;
        DWORD againExitCode;
        std::string againText;  // part of its stdout (againClears) or stderr
        bool againClears;       // it clears the held answer and checks afresh (a new job)
        bool cancelAfter;       // the row leaves a download that "cancel" ends
    };
    const std::string missingUrl =
        "http://127.0.0.1:" + Narrow(port) + "/ix/0.0.0.0/missing/ui/0/0.0.0.0/en/upgrade";
    const std::string closedUrl = "http://127.0.0.1:" + Narrow(closed) + "/ui/0/0.0.0.0/en/upgrade";
    const Row kRows[] = {
        {"nothing to cancel", UpdateServerUrl(L""), L"cancel", 9, "", "there is no download to cancel",
         nullptr, 0, "", false, false},
        // The server's 404 for the installed version's address, confirmed by its release index.
        {"the server publishes nothing newer", UpdateServerUrl(L"/ix/0.0.0.0/missing"), L"download", 15,
         "download started\n", "", L"download", 15,
         "clearing the answer held from the last check (HTTP 404 for " + missingUrl +
             "); checking afresh\ndownload started\n",
         true, true},
        {"nothing listens at the address", L"http://127.0.0.1:" + closed + L"/ui/0/", L"download", 2,
         "download started\n",
         "for " + closedUrl + "; nothing listens at 127.0.0.1:" + Narrow(closed) +
             " (the connection is refused)",
         L"download", 2, "clearing the answer held from the last check (", true, true},
        {"finished", UpdateServerUrl(L""), L"download --timeout 120", 0, "download finished\n  file: ", "",
         L"download --timeout 86400", 8, "nothing started: a finished download waits to be installed", false,
         true},
        {"still connecting at the time limit", UpdateServerUrl(L"/slow"), L"download --timeout 3", 12,
         "download started\n", "the download is still running after 3 s", nullptr, 0, "", false, false},
        // The download above still runs: a second one follows it, and says that BITS is still
        // connecting.
        {"a download already runs", UpdateServerUrl(L"/slow"), L"download --timeout 2", 12,
         "a download is already running: following it\n  0%  0 B  connecting\n",
         "the download is still running after 2 s", nullptr, 0, "", false, true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        g_product.SetBaseUrl(row.base);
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
            const std::wstring file = RecordedJobFile();
            const std::string size = std::to_string(served.size());
            EXPECT_TRUE(Contains(run.out, "  file: " + Narrow(file) + "\n  size: " + size + " bytes\n"))
                << Describe(run);
            // The total is the file's, known once the job has transferred.
            char total[32];
            snprintf(total, sizeof total, "%.1f MB", static_cast<double>(served.size()) / (1024.0 * 1024.0));
            EXPECT_TRUE(Contains(run.out, std::string("100%  ") + total + " of " + total + "  transferred"))
                << Describe(run);
            const ClientRun status = RunClient(L"status");
            EXPECT_TRUE(Contains(status.out, "  bytes:    " + size + " of " + size + "\n"))
                << Describe(status);
            EXPECT_TRUE(Contains(status.out, "download:   finished (as the service sees it)\n"))
                << Describe(status);
        }
        if (row.exitCode == 15) {
            EXPECT_TRUE(
                Contains(run.out, "up to date (the server publishes 0.0.0.0)\n  (HTTP 404 for " + missingUrl))
                << Describe(run);
            const ClientRun status = RunClient(L"status --json");
            EXPECT_TRUE(Contains(status.out, "\"state\": \"error\", \"bytesTransferred\": 0"))
                << Describe(status);
            EXPECT_TRUE(
                Contains(status.out, "\"errorCode\": \"0x80190194\", \"errorContext\": \"remoteFile\""))
                << Describe(status);
            EXPECT_TRUE(Contains(status.out, "\"notFound\": true}")) << Describe(status);
            EXPECT_TRUE(
                Contains(status.out,
                         "\"download\": {\"state\": \"upToDate\", \"cause\": null, \"publishedVersion\": "
                         "\"0.0.0.0\"}"))
                << Describe(status);
        }
        if (row.again) {
            // A held answer (an error, a 404) is cleared in one line and the check starts afresh;
            // a finished download is named with its next step, and nothing is started.
            const std::wstring jobBefore = RecordedJobId();
            const ClientRun again = RunClient(row.again);
            EXPECT_EQ(row.againExitCode, again.exitCode) << Describe(again);
            if (row.againClears) {
                EXPECT_TRUE(Contains(again.out, row.againText)) << Describe(again);
                EXPECT_NE(jobBefore, RecordedJobId()) << "the held answer was not cleared";
            } else {
                EXPECT_TRUE(Contains(again.err, row.againText)) << Describe(again);
                EXPECT_TRUE(Contains(again.err, "  Next: ")) << Describe(again);
                EXPECT_FALSE(Contains(again.out, "download started")) << Describe(again);
                EXPECT_EQ(jobBefore, RecordedJobId()) << "the held download was replaced";
            }
            DWORD recorded = 0;
            EXPECT_FALSE(ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobError", &recorded) &&
                         recorded == 0x80040202)
                << "a refused start was recorded as the download's error";
        }
        if (row.cancelAfter) {
            const ClientRun cancel = RunClient(L"cancel");
            EXPECT_EQ(0u, cancel.exitCode) << Describe(cancel);
            EXPECT_TRUE(Contains(cancel.out, "download cancelled\n")) << Describe(cancel);
            EXPECT_EQ(TestIds::kNoJobIdText, RecordedJobId());
        }
    }
}

// install as the service reports it: started with the window the option asks for, or not started
// with the reason the service recorded. Each row downloads its installer first.
TEST_F(WelkoClient, InstallSaysWhatTheServiceReported)
{
    Register();
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    struct Row {
        const char* why;
        const wchar_t* route;
        const wchar_t* arguments;
        HRESULT recorded;  // the failed launch's record, or S_OK: the service starts the installer
        DWORD exitCode;
        std::string parameters;  // what follows the installer's quoted path on its command line
        std::string err;
    };
    const Row kRows[] = {
        {"with its progress window", L"", L"install --show-ui", S_OK, 0, " /LANG=en /SILENT", ""},
        {"quietly", L"", L"install", S_OK, 0, " /LANG=en /QUIET", ""},
        // Not the signature: the client says the reason the service recorded, whatever it is.
        {"a failed start", L"/as/unsigned.exe", L"install", static_cast<HRESULT>(0x80070005), 4, "",
         "not started: the service could not start the installer "},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        InstallTest::ClearLaunchRecord();
        g_product.SetBaseUrl(UpdateServerUrl(row.route));
        const ClientRun download = RunClient(L"download --timeout 120");
        ASSERT_EQ(0u, download.exitCode) << Describe(download);
        const std::wstring file = RecordedJobFile();
        ASSERT_FALSE(file.empty());

        ClientProcess client(row.arguments);
        ASSERT_TRUE(client.Started());
        if (FAILED(row.recorded)) InstallTest::RecordFailedLaunchUnlessRecorded(file, row.recorded, 3000);
        const ClientRun run = client.Wait(60000);
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(row.exitCode, run.exitCode) << Describe(run);
        if (row.exitCode == 0) {
            EXPECT_TRUE(Contains(run.out, "started: the installer runs on the console user's desktop"))
                << Describe(run);
            EXPECT_EQ("", run.err) << Describe(run);
            const std::wstring report = file + L".received.txt";
            ASSERT_TRUE(PumpUntil(
                [&] { return ::GetFileAttributesW(report.c_str()) != INVALID_FILE_ATTRIBUTES; }, 30000));
            const std::vector<BYTE> bytes = ReadFileBytes(report);
            const std::string received(bytes.begin(), bytes.end());
            EXPECT_TRUE(
                Contains(received, "command line: \"" + Narrow(file) + "\"" + row.parameters + "\r\n"))
                << received;
        } else {
            // Whoever wrote the record (the service, or this test when the service had not), the
            // client says what it holds.
            DWORD result = 0;
            ASSERT_TRUE(ReadRegDword(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Updater\\LastInstall", L"Result",
                                     &result));
            char hex[16];
            snprintf(hex, sizeof(hex), "0x%08lx", static_cast<unsigned long>(result));
            if (result == 0x80040200) {
                EXPECT_TRUE(Contains(run.err, "not started: the installer's signature was not accepted (" +
                                                  Narrow(file) + ")"))
                    << Describe(run);
            } else {
                EXPECT_TRUE(Contains(run.err, row.err + Narrow(file) + ": " + hex + " ")) << Describe(run);
                EXPECT_FALSE(Contains(run.err, "signature")) << Describe(run);
            }
            const ClientRun status = RunClient(L"status --json");
            EXPECT_TRUE(Contains(status.out, "\"lastInstall\": {\"time\": \"")) << Describe(status);
            EXPECT_TRUE(Contains(status.out, std::string("\"result\": \"") + hex + "\"")) << Describe(status);
        }
    }
    InstallTest::ClearLaunchRecord();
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
        g_product.SetBaseUrl(UpdateServerUrl(L"/slow"));
        ClientProcess client(L"download");
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(PumpUntil([] { return RecordedJobId() != TestIds::kNoJobIdText; }, 30000))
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
        EXPECT_EQ(TestIds::kNoJobIdText, RecordedJobId());
    }
}

const wchar_t kLastSetupKey[] = L"Software\\Welko\\Updater\\LastSetup";

void ClearLastSetup()
{
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kLastSetupKey);
}

void SetMachineString(const wchar_t* key, const wchar_t* name, const std::wstring& text)
{
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void SetMachineDword(const wchar_t* key, const wchar_t* name, DWORD value)
{
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
}

// The setup's own record, as the setup writes it before it exits (its process id last). The test
// installer is no setup and writes none: the test plays that part.
void PlantSetupRecord(DWORD processId, const wchar_t* result, DWORD exitCode, const wchar_t* step)
{
    SetMachineString(kLastSetupKey, L"Action", L"install");
    SetMachineString(kLastSetupKey, L"FromVersion", L"6.1.0.120");
    SetMachineString(kLastSetupKey, L"ToVersion", L"6.1.0.129");
    SetMachineDword(kLastSetupKey, L"ExitCode", exitCode);
    SetMachineString(kLastSetupKey, L"Result", result);
    SetMachineString(kLastSetupKey, L"Step", step);
    SetMachineString(kLastSetupKey, L"Time", L"2027-01-04T12:00:00Z");
    SetMachineString(kLastSetupKey, L"LogPath", L"C:\\ProgramData\\Welko\\Logs\\WelkoSetup.log");
    SetMachineDword(kLastSetupKey, L"ProcessId", processId);
}

// "update" as the schedule runs it; when result is given, the setup's record for the launch the
// service makes is planted as soon as the service has recorded that launch.
ClientRun RunUpdate(const wchar_t* result = nullptr, DWORD exitCode = 0, const wchar_t* step = L"done")
{
    const InstallTest::LastInstall before = InstallTest::ReadLastInstall();
    ClientProcess client(L"update --timeout 120");
    EXPECT_TRUE(client.Started());
    if (result) {
        DWORD processId = 0;
        const bool launched = PumpUntil(
            [&] {
                const InstallTest::LastInstall last = InstallTest::ReadLastInstall();
                if (last.result != 0 || last.processId == 0xFFFFFFFF || last.processId == 0) return false;
                if (last.time == before.time && last.processId == before.processId) return false;
                processId = last.processId;
                return true;
            },
            120000, 20);
        EXPECT_TRUE(launched) << "the service recorded no launch";
        if (launched) PlantSetupRecord(processId, result, exitCode, step);
    }
    return client.Wait(180000);
}

size_t RequestsFor(const std::string& path)
{
    const std::string log = ReadServerLog("WELKO_UPDATE_REQUEST_LOG");
    size_t count = 0;
    for (size_t at = log.find("GET " + path + "\n"); at != std::string::npos;
         at = log.find("GET " + path + "\n", at + 1))
        ++count;
    return count;
}

// A schedule of "update" over days: day 1 nothing newer (the index confirms), day 2 a new version
// published: the held up-to-date answer is cleared without anyone's cancel, and the update is
// downloaded, installed, and ends on the setup's recorded outcome.
TEST_F(WelkoClient, UpdateOnDayTwoAfterAnUpToDateDayOne)
{
    Register();
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    InstallTest::ClearLaunchRecord();
    ClearLastSetup();
    const std::string port = Narrow(Widen(getenv("WELKO_UPDATE_PORT")));

    g_product.SetBaseUrl(UpdateServerUrl(L"/ix/0.0.0.0/missing"));
    const size_t indexAsked = RequestsFor("/ix/0.0.0.0/missing/ui/0/release-index.json");
    ClientRun day = RunUpdate();
    ASSERT_TRUE(day.finished) << Describe(day);
    EXPECT_EQ(15u, day.exitCode) << Describe(day);
    EXPECT_TRUE(Contains(day.out, "up to date (the server publishes 0.0.0.0)\n")) << Describe(day);
    EXPECT_EQ("", day.err) << Describe(day);
    EXPECT_EQ(indexAsked + 1, RequestsFor("/ix/0.0.0.0/missing/ui/0/release-index.json"))
        << "the 404 was checked against the index once";
    ClientRun status = RunClient(L"status --json");
    EXPECT_TRUE(Contains(status.out, "\"download\": {\"state\": \"upToDate\"")) << Describe(status);

    // Day 2: the tree publishes the new version (the same server, another base).
    g_product.SetBaseUrl(UpdateServerUrl(L"/ix/6.1.0.129"));
    const size_t fetched = RequestsFor("/ix/6.1.0.129/ui/0/0.0.0.0/en/upgrade");
    day = RunUpdate(L"installed", 0);
    ASSERT_TRUE(day.finished) << Describe(day);
    EXPECT_EQ(0u, day.exitCode) << Describe(day);
    EXPECT_TRUE(Contains(
        day.out, "clearing the answer held from the last check (HTTP 404 for http://127.0.0.1:" + port +
                     "/ix/0.0.0.0/missing/ui/0/0.0.0.0/en/upgrade); checking afresh\n"))
        << Describe(day);
    EXPECT_TRUE(Contains(day.out, "download started\n")) << Describe(day);
    EXPECT_TRUE(Contains(day.out, "download finished\n")) << Describe(day);
    EXPECT_TRUE(Contains(
        day.out, "started: the installer runs on the console user's desktop with no window (process "))
        << Describe(day);
    EXPECT_TRUE(Contains(day.out, "); version 6.1.0.129\n")) << Describe(day);
    EXPECT_TRUE(Contains(day.out,
                         "the setup ended: installed (exit code 0, 6.1.0.120 -> 6.1.0.129)\n  log: "
                         "C:\\ProgramData\\Welko\\Logs\\WelkoSetup.log\n"))
        << Describe(day);
    EXPECT_TRUE(Contains(day.out, "updated\n")) << Describe(day);
    EXPECT_EQ(fetched + 1, RequestsFor("/ix/6.1.0.129/ui/0/0.0.0.0/en/upgrade"))
        << "the request reached the server";
    status = RunClient(L"status");
    EXPECT_TRUE(Contains(status.out,
                         "last setup: 2027-01-04T12:00:00Z install 6.1.0.120 -> 6.1.0.129: installed "
                         "(exit code 0, step done, process "))
        << Describe(status);
    EXPECT_TRUE(Contains(status.out, "download:   none (as the service sees it)\n")) << Describe(status);
    InstallTest::ClearLaunchRecord();
    ClearLastSetup();
}

// After an outage (nothing listens) the held error is cleared by the next update, which retries;
// a setup that rolls back ends the update with 20, naming its exit code and log.
TEST_F(WelkoClient, UpdateRetriesAfterAnOutageAndNamesARolledBackSetup)
{
    Register();
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    InstallTest::ClearLaunchRecord();
    ClearLastSetup();
    const std::wstring closed = std::to_wstring(UnusedLoopbackPort());
    g_product.SetBaseUrl(L"http://127.0.0.1:" + closed + L"/ui/0/");
    ClientRun run = RunUpdate();
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_EQ(18u, run.exitCode) << Describe(run);
    EXPECT_TRUE(
        Contains(run.err, "nothing listens at 127.0.0.1:" + Narrow(closed) + " (the connection is refused)"))
        << Describe(run);
    ClientRun status = RunClient(L"status --json");
    EXPECT_TRUE(Contains(status.out, "\"download\": {\"state\": \"error\", \"cause\": \"transfer\""))
        << Describe(status);

    g_product.SetBaseUrl(UpdateServerUrl(L"/ix/6.1.0.129"));
    run = RunUpdate(L"rolled-back", 1603, L"register");
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_EQ(20u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "clearing the answer held from the last check (")) << Describe(run);
    EXPECT_TRUE(Contains(run.err,
                         "the setup failed: rolled-back at step \"register\" with exit code 1603 "
                         "(6.1.0.120 -> 6.1.0.129).\n  log: C:\\ProgramData\\Welko\\Logs\\WelkoSetup.log\n"))
        << Describe(run);
    status = RunClient(L"status --json");
    EXPECT_TRUE(Contains(status.out,
                         "\"lastSetup\": {\"action\": \"install\", \"fromVersion\": \"6.1.0.120\", "
                         "\"toVersion\": \"6.1.0.129\", \"exitCode\": 1603, \"result\": \"rolled-back\""))
        << Describe(status);
    InstallTest::ClearLaunchRecord();
    ClearLastSetup();
}

// The 404 that is not "up to date": a tree without an index (a typo in the path) and an index that
// names a newer version than the one this machine's address offers; and a file that is no setup
// program (an error page that BITS took as the download, a body cut short), said with its size,
// after which the next check starts afresh.
TEST_F(WelkoClient, UpdateTellsTheFaultsOfTheTreeAndOfTheFile)
{
    Register();
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    const std::string port = Narrow(Widen(getenv("WELKO_UPDATE_PORT")));
    struct Row {
        const char* why;
        const wchar_t* route;
        DWORD exitCode;
        std::string err;
    };
    const Row kRows[] = {
        {"a typo in the path: no release tree", L"/wrong/missing", 17,
         "the server at http://127.0.0.1:" + port +
             "/wrong/missing/ui/0/ is not a release tree: check UpdateBaseUrl"},
        {"an index that names a newer version", L"/ix/6.1.0.130/missing", 16,
         "nothing published for this machine's version: the server publishes 6.1.0.130, but answers HTTP 404 "
         "for "
         "http://127.0.0.1:" +
             port + "/ix/6.1.0.130/missing/ui/0/0.0.0.0/en/upgrade"},
        {"an error page taken for the download", L"/ix/6.1.0.129/fail", 18, "is not a setup program ("},
        {"a body cut short", L"/ix/6.1.0.129/cut", 18, "is not a setup program ("},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        InstallTest::ClearLaunchRecord();
        g_product.SetBaseUrl(UpdateServerUrl(row.route));
        const ClientRun run = RunUpdate();
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(row.exitCode, run.exitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, row.err)) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "  Next: ")) << Describe(run);
        if (row.exitCode == 18) {
            EXPECT_TRUE(Contains(run.err, " bytes)")) << "the size is named\n" << Describe(run);
            const ClientRun status = RunClient(L"status --json");
            EXPECT_TRUE(Contains(status.out, "\"download\": {\"state\": \"none\"")) << Describe(status);
        }
    }
    InstallTest::ClearLaunchRecord();
}

// A refused UpdateBaseUrl is shown by status: the value, why, and the base in effect (no download
// is started: the built-in base names a host, which the tests never ask for).
TEST_F(WelkoClient, StatusShowsARefusedBaseUrl)
{
    Register();
    struct Row {
        const wchar_t* value;
        const char* why;
    };
    const Row kRows[] = {
        {L"ftp://127.0.0.1/ui/0/", "it does not start with http:// or https://"},
        {L"http://127.0.0.1:9/ui/0/?mirror=1", "it has a query (?)"},
        {L"127.0.0.1/ui/0/", "it does not start with http:// or https://"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(Narrow(row.value));
        g_product.SetBaseUrl(row.value);
        ClientRun run = RunClient(L"status");
        EXPECT_EQ(0u, run.exitCode) << Describe(run);
        EXPECT_TRUE(Contains(
            run.out, "UpdateBaseUrl: [" + Narrow(row.value) + "] REFUSED: " + row.why +
                         "\n  the service uses the built-in base instead: https://update.welko.com/ui/0/\n"))
            << Describe(run);
        EXPECT_TRUE(Contains(run.err, "UpdateBaseUrl is refused (" + std::string(row.why) + ")"))
            << Describe(run);
        run = RunClient(L"status --json");
        EXPECT_TRUE(Contains(run.out, "\"updateBaseUrl\": {\"set\": \"" + Narrow(row.value) +
                                          "\", \"accepted\": false, \"problem\": \"" + row.why +
                                          "\", \"inEffect\": \"https://update.welko.com/ui/0/\""))
            << Describe(run);
    }
    g_product.SetBaseUrl(UpdateServerUrl());
}

// A download that failed before BITS had a job: the service records its error with the null job
// id; status says "error", as the service itself does.
TEST_F(WelkoClient, StatusAndServiceAgreeOnAFailureBeforeBitsHadAJob)
{
    Register();
    if (!ServiceIsStopped()) {
        ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
        ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
    }
    SetMachineString(kSettingsKey, L"BitsJobId", L"{00000000-0000-0000-0000-000000000000}");
    SetMachineString(kSettingsKey, L"BitsJobFile", L"");
    SetMachineDword(kSettingsKey, L"BitsJobError", 0x80070005);
    ClientRun run = RunClient(L"status --json");
    EXPECT_TRUE(Contains(run.out, "\"download\": {\"state\": \"error\", \"cause\": \"beforeBitsJob\""))
        << Describe(run);
    run = RunClient(L"state");
    EXPECT_EQ("download state: error\n", run.out) << Describe(run);
    run = RunClient(L"cancel");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    run = RunClient(L"status --json");
    EXPECT_TRUE(Contains(run.out, "\"download\": {\"state\": \"none\"")) << Describe(run);
}

// The scheduled check as status shows it, registered the way a setup registers it (a task XML
// through schtasks) and removed again. What Wine's Task Scheduler answers: the task's presence, its
// enabled flag and state; its next run it does not tell (get_NextRunTime: E_NOTIMPL, measured), and
// whether it would run the task at all this test cannot show.
TEST_F(WelkoClient, StatusShowsTheScheduledCheck)
{
    Register();
    wchar_t folder[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    const std::wstring xmlPath = std::wstring(folder) + L"WelkoUpdateCheck.xml";
    const std::wstring xml =
        L"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
        L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
        L"<Triggers><CalendarTrigger><StartBoundary>2027-01-05T03:00:00</StartBoundary>"
        L"<RandomDelay>PT1H</RandomDelay><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>"
        L"</CalendarTrigger></Triggers>"
        L"<Principals><Principal id=\"Author\"><UserId>S-1-5-18</UserId></Principal></Principals>"
        L"<Settings><StartWhenAvailable>true</StartWhenAvailable>"
        L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
        L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries></Settings>"
        L"<Actions Context=\"Author\"><Exec><Command>C:\\Program Files\\Welko\\welko-client.exe</Command>"
        L"<Arguments>update</Arguments></Exec></Actions></Task>\r\n";
    {
        System::ScopedFileHandle file(::CreateFileW(xmlPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file.IsValid());
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.Get(), xml.data(), static_cast<DWORD>(xml.size() * sizeof(wchar_t)),
                                &written, nullptr));
    }
    ClientRun run = RunClient(L"status --json");
    EXPECT_TRUE(Contains(run.out,
                         "\"scheduledTask\": {\"name\": \"\\\\WelkoUpdateCheck\", \"readable\": true, "
                         "\"error\": null, \"present\": false, \"enabled\": null"))
        << Describe(run);
    CapturedProcess create(L"schtasks.exe /create /tn WelkoUpdateCheck /xml \"" + xmlPath + L"\" /f");
    ASSERT_TRUE(create.Started());
    const CapturedRun created = create.Wait(60000);
    ASSERT_TRUE(created.finished);
    ASSERT_EQ(0u, created.exitCode) << Describe(created);
    run = RunClient(L"status --json");
    EXPECT_TRUE(
        Contains(run.out, "\"present\": true, \"enabled\": true, \"state\": \"ready\", \"nextRun\": "))
        << Describe(run);
    run = RunClient(L"status");
    EXPECT_TRUE(Contains(run.out, "scheduled check: \\WelkoUpdateCheck enabled, ready; next run: "))
        << Describe(run);
    CapturedProcess remove(L"schtasks.exe /delete /tn WelkoUpdateCheck /f");
    ASSERT_TRUE(remove.Started());
    EXPECT_EQ(0u, remove.Wait(60000).exitCode);
    run = RunClient(L"status");
    EXPECT_TRUE(Contains(run.out, "scheduled check: \\WelkoUpdateCheck is not registered")) << Describe(run);
    ::DeleteFileW(xmlPath.c_str());
}

// After /RegServer no service serves the class: COM starts the executable itself, and status,
// which has no service manager to ask, finds the process by its name. Runs last: it takes the
// service away.
TEST_F(WelkoClient, StatusNamesAPlainLocalServer)
{
    // A service whose class registration is gone serves nobody: status says so.
    Register();
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey));
    ClientRun unreachable = RunClient(L"status");
    EXPECT_EQ(6u, unreachable.exitCode) << Describe(unreachable);
    EXPECT_TRUE(Contains(unreachable.out, "served by:  the service WelkoUpdate")) << Describe(unreachable);
    EXPECT_TRUE(Contains(unreachable.err, "the service is registered but the updater class is not"))
        << Describe(unreachable);

    // The service process must have gone first: it runs the same executable.
    RemoveServiceIfPresent();
    const ProcessResult registered = RunProduct(g_product.Exe(), L"/RegServer");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(0u, registered.exitCode);
    ClientRun run = RunClient(L"status");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(
        run.out,
        "served by:  a plain local server, started by COM "
        "(\"C:\\Program Files (x86)\\Welko\\WelkoUpdate.exe\")\n  version:  1.0.0.0\n  state:    not "
        "running\n"))
        << Describe(run);

    run = RunClient(L"state");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    run = RunClient(L"status --json");
    EXPECT_EQ(0u, run.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"server\": {\"kind\": \"localServer\"")) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\"state\": \"running\", \"pid\": ")) << Describe(run);
    EXPECT_FALSE(Contains(run.out, "\"pid\": 0")) << Describe(run);
}

}  // namespace
