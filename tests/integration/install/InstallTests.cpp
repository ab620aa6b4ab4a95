// The install request end to end: a client in this process lets the real service (the product,
// pointed at the local update server on 127.0.0.1 by its UpdateBaseUrl setting) download an
// installer through Wine's BITS, then asks for its installation. The installer is the signed test
// installer, which writes what it was started with beside itself.
//
// What Wine cannot show here: the event log keeps no entries (events 200 and 201 are reported
// and dropped; the unit tests see them through the service's event-log table); there is one user,
// an elevated administrator at the console, so the LocalSystem route and "nobody at the console"
// are the unit tests' too; COM cannot impersonate the caller in the service's apartment, so the
// caller's language is always the default "en" here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

#include "support/ApartmentTest.h"
#include "support/FixedIds.h"
#include "support/CapturedProcess.h"
#include "support/InstallTestSupport.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "support/TestThread.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

constexpr HRESULT kInvalidVersion = static_cast<HRESULT>(0x80040201);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);
const wchar_t* const kLogPath = TestSupport::kProductDebugLog;

std::unique_ptr<RegistryValueGuard> g_logLevel;
std::unique_ptr<RegistryValueGuard> g_baseUrl;
std::unique_ptr<RegistryValueGuard> g_welkoPath;
std::unique_ptr<InstallTest::TrustedTestRoot> g_root;

std::wstring ServerUrl(const std::wstring& route)
{
    const char* port = getenv("WELKO_UPDATE_PORT");
    return L"http://127.0.0.1:" + Widen(port ? port : "0") + route + L"/ui/0/";
}

size_t CountLogLines(const std::wstring& text)
{
    return CountInDebugLog(kLogPath, text);
}

std::string ReadText(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// What lies in the service's download folder (under Wine the service's temporary folder is this
// process's): the installers and other files, the installers' temporary folders, and the reports
// that the test installer writes beside itself (the test's own, not the service's).
struct FolderCount {
    size_t files = 0;
    size_t tempFolders = 0;
    size_t reports = 0;
};
FolderCount CountDownloadFolder()
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"WelkoUpdate\\";
    FolderCount count;
    WIN32_FIND_DATAW found = {};
    System::ScopedFindHandle find(::FindFirstFileW((folder + L"*").c_str(), &found));
    if (!find) return count;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (name.rfind(L"Temp-", 0) == 0) ++count.tempFolders;
        } else if (name.size() > 13 && name.compare(name.size() - 13, 13, L".received.txt") == 0) {
            ++count.reports;
        } else {
            ++count.files;
        }
    } while (::FindNextFileW(find.Get(), &found));
    return count;
}

class Install : public TestSupport::ApartmentTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(KeepThreadInApartmentForTheProcess());
        const std::wstring exe = InstallProductCopy(TestSupport::kProductFolder);
        ASSERT_FALSE(exe.empty());
        g_logLevel = std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel");
        g_logLevel->SetDword(4);
        g_baseUrl = std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, kSettingsKey, L"UpdateBaseUrl");
        g_welkoPath =
            std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Phone", L"WelkoPath");
        g_welkoPath->Delete();
        ASSERT_NE(nullptr, getenv("WELKO_UPDATE_PORT")) << "the suite runs beside the local update server";
        // The service's signature checks read the machine's trusted roots.
        g_root = std::make_unique<InstallTest::TrustedTestRoot>(InstallTest::SignedFile(L"root.cer"));
        ASSERT_TRUE(g_root->Installed());
        const ProcessResult result = RunProduct(exe, L"/Service");
        ASSERT_TRUE(result.finished);
        ASSERT_EQ(0u, result.exitCode);
    }
    static void TearDownTestSuite()
    {
        RemoveServiceIfPresent();
        g_root.reset();
        g_welkoPath.reset();
        g_baseUrl.reset();
        g_logLevel.reset();
    }
    // Downloads what route serves to the end (bounded) and returns the downloaded file's path.
    static std::wstring Download(UpdaterConnection& client, const std::wstring& route)
    {
        g_baseUrl->SetString(ServerUrl(route));
        EXPECT_EQ(S_OK, client.updater->BeginDownload());
        EXPECT_TRUE(PumpUntil([&] { return client.sink->HasState(JobState_Finished); }, 60000))
            << "the download of " << Narrow(route) << " did not finish within 60 s";
        return ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile").value_or(L"");
    }

    // Waits (bounded) until the debug log holds count lines with text.
    static bool WaitForLogLines(const std::wstring& text, size_t count, DWORD timeoutMs = 30000)
    {
        return PumpUntil([&] { return CountLogLines(text) >= count; }, timeoutMs);
    }
};

TEST_F(Install, FinishedDownloadStartsTheInstallerAsTheConsoleUserAndMarksItForDeletion)
{
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    const std::wstring file = Download(client, L"");
    ASSERT_FALSE(file.empty());
    const size_t exitsBefore = CountLogLines(L"InstallerJob: worker thread exit [0x0]");

    ASSERT_EQ(S_OK, client.updater->InstallUpdate(VARIANT_FALSE));
    const std::wstring report = file + L".received.txt";
    ASSERT_TRUE(PumpUntil([&] { return FileExists(report); }, 30000)) << "the installer never ran";
    const std::string received = ReadText(report);
    EXPECT_NE(std::string::npos, received.find("command line: \"" + Narrow(file) + "\" /LANG=en /QUIET\r\n"))
        << received;
    EXPECT_NE(std::string::npos, received.find("deleted privileges still held: (none)")) << received;
    ASSERT_TRUE(WaitForLogLines(L"InstallerJob: worker thread exit [0x0]", exitsBefore + 1));
    EXPECT_EQ(1u, CountLogLines(L"InstallerJob: run installer as CONSOLE user."));
    EXPECT_EQ(1u, CountLogLines(L"Updater: InstallUpdate ShowUI=FALSE"));
    EXPECT_TRUE(InstallTest::IsMarkedForDeletionAtRestart(file)) << "PendingFileRenameOperations";
    EXPECT_EQ(L"", ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile").value_or(L"(missing)"))
        << "the download was acknowledged";

    // Nothing new downloaded: the request fails and starts nothing. Until the download's next poll
    // (within a second) the acknowledged job still reads as finished and hands over an empty file
    // name, which has no version; from then on the download job refuses it.
    const size_t startsBefore = CountLogLines(L"InstallerJob: Start");
    EXPECT_TRUE(FAILED(client.updater->InstallUpdate(VARIANT_FALSE)));
    ASSERT_TRUE(PumpUntil([&] { return client.sink->States().back() == JobState_None; }, 10000))
        << "the poll after the acknowledgement never reported JobState_None";
    EXPECT_EQ(kInvalidState, client.updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_EQ(startsBefore, CountLogLines(L"InstallerJob: Start"));
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

TEST_F(Install, BeforeTheDownloadFinishedTheRequestIsRefused)
{
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    g_baseUrl->SetString(ServerUrl(L"/slow"));
    ASSERT_EQ(S_OK, client.updater->BeginDownload());
    ASSERT_TRUE(PumpUntil([&] { return client.sink->HasState(JobState_Running); }, 20000));
    const size_t startsBefore = CountLogLines(L"InstallerJob: Start");
    EXPECT_EQ(kInvalidState, client.updater->InstallUpdate(VARIANT_TRUE));
    EXPECT_EQ(startsBefore, CountLogLines(L"InstallerJob: Start"));
    // Cancelled while the server holds its answer back (Wine's BITS must not be cancelled while
    // it transfers).
    EXPECT_EQ(S_OK, client.updater->CancelDownload());
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

// The installed client is the maker's signed 6.1.0.129; the download is 6.1.0.120. The installer
// job checks the version on the file it holds and refuses it before its signature is looked at; the
// request returns the refusal. Event 201 is reported but Wine's event log keeps nothing to look at.
TEST_F(Install, OlderInstallerIsRefusedWithInvalidVersion)
{
    const std::wstring client = std::wstring(TestSupport::kProductFolder) + L"\\Phone\\welko.exe";
    ::CreateDirectoryW((std::wstring(TestSupport::kProductFolder) + L"\\Phone").c_str(), nullptr);
    ASSERT_TRUE(
        ::CopyFileW(InstallTest::SignedFile(L"welko-test-installer.exe").c_str(), client.c_str(), FALSE));
    g_welkoPath->SetString(client);

    UpdaterConnection connection = ConnectUpdater();
    ASSERT_EQ(S_OK, connection.activation);
    const std::wstring file = Download(connection, L"/as/welko-test-installer-old.exe");
    const size_t launchesBefore = CountLogLines(L"InstallerJob: run installer as");
    EXPECT_EQ(kInvalidVersion, connection.updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_EQ(1u, CountLogLines(L"Updater: [" + file + L"] version is 6.1.0.120"));
    EXPECT_LE(1u, CountLogLines(L"Updater: Welko version is 6.1.0.129"));
    EXPECT_EQ(1u, CountLogLines(L"Updater: Welko version is higher."));
    EXPECT_LE(1u, CountLogLines(L"InstallerJob: worker thread exit [0x80040201]"))
        << "the job's run ended with the refusal before the request returned";
    EXPECT_EQ(0u, CountLogLines(L"is not signed")) << "the version is checked first";
    EXPECT_EQ(launchesBefore, CountLogLines(L"InstallerJob: run installer as"));
    EXPECT_EQ(static_cast<DWORD>(kInvalidVersion), InstallTest::ReadLastInstall().result);
    EXPECT_FALSE(FileExists(file)) << "the refused file is deleted at once: nothing will ask for it again";
    EXPECT_FALSE(InstallTest::IsMarkedForDeletionAtRestart(file));
    EXPECT_FALSE(FileExists(file + L".received.txt"));
    EXPECT_EQ(S_OK, DisconnectUpdater(connection));
    g_welkoPath->Delete();
}

// Every row is downloaded, passes the version check (nothing is installed), is handed to the
// installer job and rejected there (the worker's exit code is
// the run's failure, so the job ends in JobState_Error) and never started.
TEST_F(Install, InstallersWithoutTheMakersValidSignatureAreNeverStarted)
{
    struct Row {
        const char* why;
        const wchar_t* route;
        const wchar_t* line;
    };
    const Row kRows[] = {
        {"unsigned", L"/as/unsigned.exe", L"] is not signed."},
        {"changed after signing", L"/as/tampered.exe", L"] is not signed."},
        {"signed by another publisher", L"/as/other-publisher.exe", L"] has invalid signature."},
        // Wine's BITS reports a transfer that the server cut short as finished.
        {"cut short in transfer", L"/cut", L"] is not signed."},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        UpdaterConnection client = ConnectUpdater();
        ASSERT_EQ(S_OK, client.activation);
        const std::wstring file = Download(client, row.route);
        const size_t rejectedBefore = CountLogLines(L"InstallerJob: worker thread exit [0x80040200]");
        EXPECT_EQ(S_OK, client.updater->InstallUpdate(VARIANT_FALSE))
            << "the request returns once the job runs";
        EXPECT_TRUE(WaitForLogLines(L"InstallerJob: worker thread exit [0x80040200]", rejectedBefore + 1));
        EXPECT_EQ(1u, CountLogLines(L"InstallerJob: [" + file + row.line));
        EXPECT_EQ(0u, CountLogLines(L"InstallerJob: run installer as SYSTEM"));
        EXPECT_FALSE(FileExists(file + L".received.txt")) << "nothing was started";
        EXPECT_FALSE(FileExists(file)) << "a rejected file is deleted at once";
        EXPECT_FALSE(InstallTest::IsMarkedForDeletionAtRestart(file)) << "nothing held it";
        EXPECT_EQ(S_OK, DisconnectUpdater(client));
    }
}

// Twenty clients ask at the same moment for the one finished download: one installer starts and
// every other request is refused as too early. Then one installer at a time: while a setup the
// service started still runs, a request with a new finished download is refused and the download
// stays; once the setup has ended the same request goes through.
TEST_F(Install, OneInstallerAtATimeAndTheLosersOfARaceAreRefusedAsTooEarly)
{
    {
        UpdaterConnection downloader = ConnectUpdater();
        ASSERT_EQ(S_OK, downloader.activation);
        const std::wstring file = Download(downloader, L"");
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(S_OK, DisconnectUpdater(downloader));

        const int kClients = 20;
        System::ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::vector<HRESULT> results(kClients, E_UNEXPECTED);
        std::vector<std::unique_ptr<TestThread>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<TestThread>(
                [&, i] {
                    System::ScopedCoInitialize apartment;
                    ATL::CComPtr<IWelkoUpdater> updater;
                    results[i] = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER,
                                                    IID_IWelkoUpdater, reinterpret_cast<void**>(&updater));
                    if (FAILED(results[i])) return;
                    ::WaitForSingleObject(go.Get(), 30000);
                    results[i] = updater->InstallUpdate(VARIANT_FALSE);
                },
                60000));
        }
        ::Sleep(2000);  // every client activated and waiting
        ::SetEvent(go.Get());
        for (auto& client : clients) EXPECT_TRUE(client->Join());
        clients.clear();
        int started = 0;
        for (int i = 0; i < kClients; ++i) {
            if (results[i] == S_OK) {
                ++started;
            } else {
                EXPECT_EQ(kInvalidState, results[i]) << "client " << i;
            }
        }
        EXPECT_EQ(1, started);
        EXPECT_TRUE(PumpUntil([&] { return FileExists(file + L".received.txt"); }, 30000)) << "nothing ran";
        const InstallTest::LastInstall record = InstallTest::ReadLastInstall();
        EXPECT_EQ(file, record.file);
        EXPECT_EQ(0u, record.result);
        System::ScopedHandle installer(::OpenProcess(SYNCHRONIZE, FALSE, record.processId));
        if (installer) {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(installer.Get(), 30000));
        }
    }

    UpdaterConnection first = ConnectUpdater();
    ASSERT_EQ(S_OK, first.activation);
    const std::wstring lingering = Download(first, L"");
    const std::wstring linger = lingering + L".linger";
    {
        System::ScopedFileHandle made(::CreateFileW(linger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made) << ::GetLastError();
    }
    ASSERT_EQ(S_OK, first.updater->InstallUpdate(VARIANT_FALSE));
    ASSERT_TRUE(PumpUntil([&] { return FileExists(lingering + L".received.txt"); }, 30000));
    const DWORD lingeringPid = InstallTest::ReadLastInstall().processId;
    System::ScopedHandle installer(::OpenProcess(SYNCHRONIZE, FALSE, lingeringPid));
    ASSERT_TRUE(installer) << "pid " << lingeringPid;

    UpdaterConnection second = ConnectUpdater();
    ASSERT_EQ(S_OK, second.activation);
    const std::wstring next = Download(second, L"");
    const size_t refusedBefore = CountLogLines(L"Updater: an installer is still running [0x80040202]");
    EXPECT_EQ(kInvalidState, second.updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_EQ(refusedBefore + 1, CountLogLines(L"Updater: an installer is still running [0x80040202]"));
    EXPECT_EQ(next, ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile").value_or(L""))
        << "the refused request left the download where it was";
    EXPECT_FALSE(FileExists(next + L".received.txt"));

    ::DeleteFileW(linger.c_str());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(installer.Get(), 30000)) << "the setup never ended";
    EXPECT_EQ(S_OK, second.updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_TRUE(PumpUntil([&] { return FileExists(next + L".received.txt"); }, 30000)) << "nothing ran";
    EXPECT_EQ(S_OK, DisconnectUpdater(second));
    EXPECT_EQ(S_OK, DisconnectUpdater(first));
}

// Nothing piles up in the download folder, cycle after cycle of download and install: an
// installer that ran is deleted once its process has ended, a refused one at once (nothing holds
// it), so the folder holds no more than before. The restart's deletion stays scheduled as the
// fallback for an installer that outlives the service (Wine's "restart" is the next start of the
// prefix, so the figures show what a server that never restarts keeps).
TEST_F(Install, DownloadAndInstallCyclesLeaveNothingInTheDownloadFolder)
{
    const std::wstring installedClient = L"C:\\Program Files\\Welko\\Phone\\welko.exe";
    // On a fresh prefix nothing else makes the client's parent: the product lives under Program
    // Files (x86).
    ::CreateDirectoryW(L"C:\\Program Files\\Welko", nullptr);
    ::CreateDirectoryW(L"C:\\Program Files\\Welko\\Phone", nullptr);
    ASSERT_TRUE(::CopyFileW(InstallTest::SignedFile(L"welko-test-installer.exe").c_str(),
                            installedClient.c_str(), FALSE));
    struct Row {
        const char* what;
        const wchar_t* route;
        bool installed;  // the maker's 6.1.0.129 is the installed client
        bool runs;       // the installer is started
    };
    const Row kRows[] = {
        {"installers that ran", L"", false, true},
        {"refused: not signed", L"/as/unsigned.exe", false, false},
        {"refused: older than the installed client", L"/as/welko-test-installer-old.exe", true, false},
    };
    const int kCycles = 4;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        if (row.installed) {
            g_welkoPath->SetString(installedClient);
        } else {
            g_welkoPath->Delete();
        }
        const FolderCount before = CountDownloadFolder();
        const size_t pendingBefore = InstallTest::PendingFileRenames().size();
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            UpdaterConnection client = ConnectUpdater();
            ASSERT_EQ(S_OK, client.activation);
            const std::wstring file = Download(client, row.route);
            ASSERT_FALSE(file.empty());
            InstallTest::ClearLastInstall();
            const HRESULT result = client.updater->InstallUpdate(VARIANT_FALSE);
            if (row.runs) {
                ASSERT_EQ(S_OK, result);
                ASSERT_TRUE(PumpUntil([&] { return FileExists(file + L".received.txt"); }, 30000))
                    << "the installer never ran";
            }
            // The attempt's outcome is recorded once the job has decided.
            ASSERT_TRUE(PumpUntil([&] { return InstallTest::ReadLastInstall().file == file; }, 30000));
            const DWORD pid = InstallTest::ReadLastInstall().processId;
            if (pid != 0) {
                System::ScopedHandle installer(::OpenProcess(SYNCHRONIZE, FALSE, pid));
                if (installer) {
                    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(installer.Get(), 30000));
                }
            }
            EXPECT_EQ(S_OK, DisconnectUpdater(client));
        }
        // The cleanup follows the installer's end; give it a moment, bounded.
        PumpUntil([&] { return CountDownloadFolder().files <= before.files; }, 10000);
        const FolderCount after = CountDownloadFolder();
        std::cout << "[ figures  ] " << row.what << ", " << kCycles
                  << " cycles: files in the download folder " << before.files << " -> " << after.files
                  << ", Temp folders " << before.tempFolders << " -> " << after.tempFolders
                  << ", deletions pending at restart " << pendingBefore / 2 << " -> "
                  << InstallTest::PendingFileRenames().size() / 2 << std::endl;
        EXPECT_EQ(before.files, after.files) << "files left behind";
        EXPECT_EQ(before.tempFolders, after.tempFolders);
    }
    g_welkoPath->Delete();
    InstallTest::ClearLaunchRecord();
}

// A setup that outlives the service that started it (here the service is stopped while the setup
// lingers, as a setup stops the service it replaces): the next start of the service finds it in
// the LastInstall record, keeps it as the machine's one running installer, and deletes its file
// once it has ended.
TEST_F(Install, TheNextStartCleansUpAfterASetupThatOutlivedTheService)
{
    g_welkoPath->Delete();
    std::wstring file;
    std::wstring linger;
    System::ScopedHandle setup;
    {
        UpdaterConnection client = ConnectUpdater();
        ASSERT_EQ(S_OK, client.activation);
        file = Download(client, L"");
        ASSERT_FALSE(file.empty());
        linger = file + L".linger";
        System::ScopedFileHandle made(::CreateFileW(linger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made) << ::GetLastError();
        made.Close();
        ASSERT_EQ(S_OK, client.updater->InstallUpdate(VARIANT_FALSE));
        ASSERT_TRUE(PumpUntil([&] { return FileExists(file + L".received.txt"); }, 30000));
        ASSERT_TRUE(PumpUntil([&] { return InstallTest::ReadLastInstall().file == file; }, 30000));
        setup.Reset(::OpenProcess(SYNCHRONIZE, FALSE, InstallTest::ReadLastInstall().processId));
        ASSERT_TRUE(setup);
        EXPECT_EQ(S_OK, DisconnectUpdater(client));
    }
    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
    ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(setup.Get(), 0))
        << "the setup still runs";
    EXPECT_TRUE(FileExists(file));

    const size_t keptBefore = CountLogLines(L"still runs; cleaned up once it ends");
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    EXPECT_EQ(keptBefore + 1, CountLogLines(L"InstallerJob: the installer " + file + L" (pid "))
        << "the new service did not take up the running setup";
    const size_t refusedBefore = CountLogLines(L"Updater: an installer is still running [0x80040202]");
    EXPECT_EQ(kInvalidState, client.updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_EQ(refusedBefore + 1, CountLogLines(L"Updater: an installer is still running [0x80040202]"))
        << "one installer at a time, across the service's restart";
    ::DeleteFileW(linger.c_str());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(setup.Get(), 30000));
    EXPECT_TRUE(PumpUntil([&] { return !FileExists(file); }, 10000)) << "the ended setup's file stayed";
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

// welko-client install, as a person runs it, for each outcome it names. The download is made by
// this test's own client, which lets go of the updater before the command runs (a blocked
// apartment must not hold a connected sink).
TEST_F(Install, CommandLineClientExitCodeNamesTheOutcome)
{
    const char* clientExe = getenv("WELKO_CLIENT_EXE");
    ASSERT_NE(nullptr, clientExe);
    const std::wstring command = L"\"" + WindowsPathOfUnixPath(clientExe) + L"\" install";
    const ProcessResult help = RunProcess(L"\"" + WindowsPathOfUnixPath(clientExe) + L"\" --help", 30000);
    EXPECT_TRUE(help.finished);
    EXPECT_EQ(0u, help.exitCode);

    const std::wstring installedClient = std::wstring(TestSupport::kProductFolder) + L"\\Phone\\welko.exe";
    ::CreateDirectoryW((std::wstring(TestSupport::kProductFolder) + L"\\Phone").c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(InstallTest::SignedFile(L"welko-test-installer.exe").c_str(),
                            installedClient.c_str(), FALSE));

    struct Row {
        const char* why;
        const wchar_t* route;  // null: nothing downloaded
        bool installed;        // the maker's 6.1.0.129 is the installed client
        DWORD exitCode;
    };
    const Row kRows[] = {
        {"nothing downloaded yet", nullptr, false, 5},
        {"older than the installed client", L"/as/welko-test-installer-old.exe", true, 3},
        {"not signed", L"/as/unsigned.exe", false, 4},
        {"started", L"", false, 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        if (row.installed) {
            g_welkoPath->SetString(installedClient);
        } else {
            g_welkoPath->Delete();
        }
        std::wstring file;
        if (row.route) {
            UpdaterConnection client = ConnectUpdater();
            ASSERT_EQ(S_OK, client.activation);
            file = Download(client, row.route);
            EXPECT_EQ(S_OK, DisconnectUpdater(client));
        }
        CapturedProcess process(command);
        ASSERT_TRUE(process.Started());
        // The client learns a refused launch from the service's record of it.
        if (row.exitCode == 4) InstallTest::RecordFailedLaunchUnlessRecorded(file, 0x80040200, 3000);
        const CapturedRun result = process.Wait(120000);
        EXPECT_TRUE(result.finished) << Describe(result);
        EXPECT_EQ(row.exitCode, result.exitCode) << Describe(result);
        if (row.exitCode == 0) {
            EXPECT_TRUE(PumpUntil([&] { return FileExists(file + L".received.txt"); }, 30000));
        } else if (!file.empty()) {
            EXPECT_FALSE(FileExists(file + L".received.txt"));
        }
        // The acknowledged download must read as gone before the next row downloads again.
        const std::wstring none = TestIds::kNoJobIdText;
        if (row.route) {
            EXPECT_EQ(none, ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId").value_or(none));
        }
    }
    g_welkoPath->Delete();
    InstallTest::ClearLaunchRecord();
}

}  // namespace
