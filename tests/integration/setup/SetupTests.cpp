// The signed setups the build makes, run as an administrator and as deployment tools run them: a
// first install, an upgrade over a running service, a repair, what a failed upgrade leaves, files
// in use, the switches and exit codes, one setup at a time, the recorded outcome and the log, and
// the uninstall. The prefix is shared, so every test starts from a machine with nothing installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include <shlwapi.h>

#include "platform/system/ScopedHolder.h"
#include "security/TrustChecks.h"
#include "support/DeploymentSupport.h"
#include "support/FixedIds.h"
#include "support/InstallTestSupport.h"
#include "support/RegistrationChecks.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

using namespace TestSupport;

constexpr wchar_t kArpKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Welko";
constexpr wchar_t kClientKey[] = L"Software\\Welko\\Phone";
constexpr wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";

constexpr wchar_t kOutcomeKey[] = L"Software\\Welko\\Updater\\LastSetup";

// The setup's documented exit codes: the set deployment tools read.
constexpr DWORD kExitDone = 0;
constexpr DWORD kExitRestartNeeded = 3010;
constexpr DWORD kExitBusy = 1618;
constexpr DWORD kExitNewerInstalled = 1638;
constexpr DWORD kExitFailed = 1603;
constexpr DWORD kExitInvalidSwitch = 87;

constexpr DWORD kSetupWaitMs = 180000;

// The machine-wide log folder: %ProgramData%\Welko\Logs.
std::wstring LogFolder()
{
    wchar_t folder[MAX_PATH] = {};
    ::ExpandEnvironmentStringsW(L"%ProgramData%\\Welko\\Logs", folder, MAX_PATH);
    return folder;
}

std::wstring ReadUtf16Lines(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

// The setup's log of the last run that held the lock (each such run starts a new file, the older
// ones kept as WelkoSetup.1.log ..): UTF-16 lines without a byte-order mark.
std::wstring SetupLog()
{
    return ReadUtf16Lines(LogFolder() + L"\\WelkoSetup.log");
}

// The log's lines with their timestamps cut off.
std::vector<std::wstring> LogLines(const std::wstring& log)
{
    std::vector<std::wstring> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find(L"\r\n", at);
        if (end == std::wstring::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool Contains(const std::wstring& text, const std::wstring& part)
{
    return text.find(part) != std::wstring::npos;
}

// HKLM\Software\Welko\Updater\LastSetup as the setup writes it.
struct Outcome {
    std::wstring action, fromVersion, toVersion, result, step, time, logPath;
    std::optional<DWORD> exitCode, processId;
};
Outcome ReadOutcome()
{
    auto text = [](const wchar_t* name) {
        return ReadRegString(HKEY_LOCAL_MACHINE, kOutcomeKey, name).value_or(L"(missing)");
    };
    Outcome outcome{text(L"Action"),
                    text(L"FromVersion"),
                    text(L"ToVersion"),
                    text(L"Result"),
                    text(L"Step"),
                    text(L"Time"),
                    text(L"LogPath"),
                    {},
                    {}};
    outcome.exitCode = ReadRegDword(HKEY_LOCAL_MACHINE, kOutcomeKey, L"ExitCode");
    outcome.processId = ReadRegDword(HKEY_LOCAL_MACHINE, kOutcomeKey, L"ProcessId");
    return outcome;
}

// A setup started without waiting, with its process id, and with extra environment variables for
// itself alone (the pause points of the tests' own setup build).
struct StartedSetup {
    System::ScopedHandle process;
    DWORD processId = 0;
};
StartedSetup StartSetup(const std::wstring& setup, const std::wstring& arguments,
                        const std::vector<std::pair<std::wstring, std::wstring>>& environment = {})
{
    for (const auto& variable : environment)
        ::SetEnvironmentVariableW(variable.first.c_str(), variable.second.c_str());
    std::wstring commandLine = L"\"" + setup + L"\" " + arguments;
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    const BOOL started = ::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &startup, &info);
    for (const auto& variable : environment) ::SetEnvironmentVariableW(variable.first.c_str(), nullptr);
    StartedSetup result;
    if (!started) return result;
    ::CloseHandle(info.hThread);
    result.process = System::ScopedHandle(info.hProcess);
    result.processId = info.dwProcessId;
    return result;
}

// The windows a setup showed while it ran (the prefix has Wine's null display driver, so windows
// exist and can be answered): each message box is answered with OK; the wizard (a dialog with a
// Back button) is counted and cancelled.
struct WindowsShown {
    DWORD exitCode = STILL_ACTIVE;
    int messageBoxes = 0;
    int wizards = 0;
    std::set<HWND> seen;
};
struct WindowSearch {
    DWORD processId;
    WindowsShown* shown;
};
BOOL CALLBACK AnswerWindow(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    if (owner != search->processId || std::wstring(name) != L"#32770" || !::IsWindowVisible(window))
        return TRUE;
    const bool first = search->shown->seen.insert(window).second;
    if (!first) {
        // Answered already and not yet gone.
    } else if (::GetDlgItem(window, 3)) {
        ++search->shown->wizards;
        ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    } else {
        ++search->shown->messageBoxes;
        ::PostMessageW(window, WM_COMMAND, IDOK, 0);
    }
    return TRUE;
}
WindowsShown RunAnsweringWindows(const std::wstring& setup, const std::wstring& arguments, DWORD timeoutMs)
{
    WindowsShown shown;
    std::wstring commandLine = L"\"" + setup + L"\" " + arguments;
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info))
        return shown;
    System::ScopedHandle process(info.hProcess);
    System::ScopedHandle thread(info.hThread);
    WindowSearch search{info.dwProcessId, &shown};
    for (DWORD waited = 0; waited < timeoutMs; waited += 100) {
        if (::WaitForSingleObject(process.Get(), 100) == WAIT_OBJECT_0) break;
        ::EnumWindows(AnswerWindow, reinterpret_cast<LPARAM>(&search));
    }
    if (::WaitForSingleObject(process.Get(), 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), 10000);
        return shown;
    }
    ::GetExitCodeProcess(process.Get(), &shown.exitCode);
    return shown;
}

DWORD WaitForExit(const StartedSetup& setup, DWORD timeoutMs)
{
    if (::WaitForSingleObject(setup.process.Get(), timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(setup.process.Get(), &code);
    return code;
}

// What is scheduled for the next restart, as source/target pairs joined by " -> ". A deletion has
// an empty target, which a plain REG_MULTI_SZ reader takes for the end of the list, so the value is
// split by its length.
std::vector<std::wstring> PendingRenames()
{
    std::vector<std::wstring> pairs;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return pairs;
    System::ScopedRegKey holder(key);
    DWORD bytes = 0;
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return pairs;
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                           reinterpret_cast<BYTE*>(data.data()), &bytes) != ERROR_SUCCESS)
        return pairs;
    std::vector<std::wstring> entries;
    for (size_t at = 0; at < bytes / sizeof(wchar_t);) {
        entries.emplace_back(&data[at]);
        at += entries.back().size() + 1;
    }
    for (size_t i = 0; i + 1 < entries.size(); i += 2) pairs.push_back(entries[i] + L" -> " + entries[i + 1]);
    return pairs;
}

bool AnyPendingRenameMentions(const std::wstring& text)
{
    const auto pairs = PendingRenames();
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const std::wstring& pair) { return pair.find(text) != std::wstring::npos; });
}

// Holds a file open with no sharing, as a program that uses it would.
System::ScopedHandle HoldFile(const std::wstring& path)
{
    return System::ScopedHandle(
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

class Setup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Setup120().empty()) << "WELKO_SETUP_120 is not set";
        ASSERT_EQ(1, CountProcesses(L"services.exe")) << "the prefix must run exactly one services.exe";
        ASSERT_TRUE(ResetRegistration());
        DeleteRegTree(HKEY_LOCAL_MACHINE, kArpKey);
        DeleteRegTree(HKEY_LOCAL_MACHINE, kClientKey);
        DeleteRegTree(HKEY_LOCAL_MACHINE, kSettingsKey);
        ::SHDeleteValueW(HKEY_LOCAL_MACHINE, kSessionManagerKey, L"PendingFileRenameOperations");
        DeleteFolderTree(WelkoInstallFolder());
        ASSERT_FALSE(FileExists(WelkoInstallFolder()))
            << "the install folder of an earlier test is still there";
    }

    static std::wstring Setup120() { return BuildFileFromEnvironment("WELKO_SETUP_120"); }
    static std::wstring Setup129() { return BuildFileFromEnvironment("WELKO_SETUP_129"); }

    // The exit code; a run that outlives the bound fails the test.
    static DWORD RunSetup(const std::wstring& setup, const std::wstring& arguments)
    {
        const ProcessResult result = RunProcess(L"\"" + setup + L"\" " + arguments, kSetupWaitMs);
        EXPECT_TRUE(result.finished) << "still running after " << kSetupWaitMs << " ms: " << Narrow(setup);
        return result.exitCode;
    }

    // Run in place (_?=), so that the exit code is the uninstaller's own and not that of the copy
    // that starts it from the temporary folder.
    static DWORD RunUninstall()
    {
        return RunSetup(WelkoInstalled(L"Uninstall.exe"), L"/S _?=" + WelkoInstallFolder());
    }

    // What an install of setup leaves.
    static void ExpectInstalled(const std::string& version, const std::string& serviceVersion,
                                const wchar_t* clientExe = L"WelkoPhone.exe")
    {
        EXPECT_EQ(version, FileVersionOf(WelkoInstalled(clientExe)));
        EXPECT_EQ(serviceVersion, FileVersionOf(WelkoInstalled(L"WelkoUpdate.exe")));
        EXPECT_TRUE(FileExists(WelkoInstalled(L"welko-client.exe")));
        EXPECT_TRUE(FileExists(WelkoInstalled(L"data\\version.txt")));
        EXPECT_TRUE(FileExists(WelkoInstalled(L"data\\lang\\de\\strings.txt"))) << "the nested folder";
        EXPECT_FALSE(FileExists(WelkoInstalled(L"SetupSaved"))) << "the saved copies stay after the run";
        EXPECT_EQ(WelkoInstalled(clientExe), ReadRegString(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath"));
        const auto config = QueryServiceConfiguration();
        ASSERT_TRUE(config) << "no service";
        EXPECT_EQ(L"\"" + WelkoInstalled(L"WelkoUpdate.exe") + L"\"", config->binaryPath);
        EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());

        const std::wstring uninstall = L"\"" + WelkoInstalled(L"Uninstall.exe") + L"\"";
        const struct {
            const wchar_t* name;
            std::wstring value;
        } arp[] = {
            {L"DisplayName", L"Welko"},
            {L"DisplayVersion", Widen(version)},
            {L"Publisher", L"Welko Software Ltd"},
            {L"UninstallString", uninstall},
            {L"QuietUninstallString", uninstall + L" /S"},
            {L"InstallLocation", WelkoInstallFolder()},
            {L"DisplayIcon", WelkoInstalled(clientExe)},
        };
        for (const auto& value : arp)
            EXPECT_EQ(value.value, ReadRegString(HKEY_LOCAL_MACHINE, kArpKey, value.name))
                << Narrow(value.name);
        EXPECT_EQ(1u, ReadRegDword(HKEY_LOCAL_MACHINE, kArpKey, L"NoModify"));
        EXPECT_EQ(1u, ReadRegDword(HKEY_LOCAL_MACHINE, kArpKey, L"NoRepair"));
        // The files come to about 1.3 MB; the size is in KB.
        const auto size = ReadRegDword(HKEY_LOCAL_MACHINE, kArpKey, L"EstimatedSize");
        ASSERT_TRUE(size);
        EXPECT_GT(*size, 500u);
        EXPECT_LT(*size, 20000u);
    }

    // The recorded outcome of the last run, as welko-client reads it.
    static void ExpectOutcome(const wchar_t* result, DWORD exitCode, const wchar_t* step,
                              const wchar_t* action = L"install")
    {
        const Outcome outcome = ReadOutcome();
        EXPECT_EQ(action, outcome.action);
        EXPECT_EQ(result, outcome.result);
        EXPECT_EQ(exitCode, outcome.exitCode);
        EXPECT_EQ(step, outcome.step);
        EXPECT_EQ(LogFolder() + L"\\WelkoSetup.log", outcome.logPath);
        EXPECT_TRUE(outcome.processId) << "ProcessId is written last, and missing";
    }

    static std::string NextServiceVersion()
    {
        const char* version = getenv("WELKO_NEXT_SERVICE_VERSION");
        return version ? version : "";
    }
    static std::string ServiceVersion()
    {
        const char* exe = getenv("WELKO_EXE");
        return exe ? FileVersionOf(WindowsPathOfUnixPath(exe)) : "";
    }
};

TEST_F(Setup, FirstInstallWritesTheFilesTheServiceTheClientPathAndTheProgramsEntry)
{
    EXPECT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    ExpectInstalled("6.1.0.120", ServiceVersion());
    ExpectOutcome(L"installed", kExitDone, L"done");
    EXPECT_EQ(L"", ReadOutcome().fromVersion);
    EXPECT_EQ(L"6.1.0.120", ReadOutcome().toVersion);
    // COM starts the service on demand; the setup never does.
    const auto status = QueryServiceStatusNow();
    ASSERT_TRUE(status);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status->dwCurrentState);
}

// The service checks the installers it runs; what the setup installs is signed by the maker too,
// and the uninstaller with it.
TEST_F(Setup, TheInstalledProgramsAreSignedByTheMaker)
{
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    for (const wchar_t* name :
         {L"WelkoUpdate.exe", L"welko-client.exe", L"WelkoPhone.exe", L"Uninstall.exe"}) {
        SCOPED_TRACE(Narrow(name));
        EXPECT_TRUE(VerifyFileSignature(WelkoInstalled(name).c_str())) << std::hex << ::GetLastError();
        EXPECT_TRUE(VerifySignerInfo(WelkoInstalled(name).c_str(), ExpectedSignerName));
    }
}

// Over a running service that another process holds a handle to: the setup stops it through the
// service control manager, waits for its process, replaces the files and registers again in
// place; the settings and the download record stay; the service is left stopped.
TEST_F(Setup, UpgradeOverARunningServiceReplacesItAndKeepsSettingsAndTheRecord)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    RegistryValueGuard level(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel");
    level.SetDword(3);
    RegistryValueGuard path(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogPath");
    path.SetString(L"C:\\welko-logs\\service.log");
    RegistryValueGuard jobId(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId");
    jobId.SetString(L"{00000000-0000-0000-0000-000000000001}");
    RegistryValueGuard jobFile(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile");
    jobFile.SetString(L"C:\\windows\\Temp\\WelkoUpdate\\BIT1.tmp");

    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    const auto running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    System::ScopedHandle oldProcess(::OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
    ASSERT_TRUE(oldProcess);
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    System::ScopedServiceHandle held(::OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
    ASSERT_TRUE(held);

    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/LANG=en /QUIET"));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(oldProcess.Get(), 0)) << "the old service still runs";
    ExpectInstalled("6.1.0.129", NextServiceVersion());
    ExpectOutcome(L"installed", kExitDone, L"done");
    EXPECT_EQ(L"6.1.0.120", ReadOutcome().fromVersion);
    EXPECT_EQ(L"6.1.0.129", ReadOutcome().toVersion);
    EXPECT_EQ(3u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel"));
    EXPECT_EQ(L"C:\\welko-logs\\service.log", ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogPath"));
    EXPECT_EQ(L"{00000000-0000-0000-0000-000000000001}",
              ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId"));
    EXPECT_EQ(L"C:\\windows\\Temp\\WelkoUpdate\\BIT1.tmp",
              ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile"));
    const auto after = QueryServiceStatusNow();
    ASSERT_TRUE(after);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), after->dwCurrentState);

    // The service the handle still names is the one that runs the new executable.
    held.Close();
    ::Sleep(500);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    EXPECT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
}

// "Newer installed" is read where the service reads the installed version: the file version of
// the program WelkoPath names, not the programs entry. The same version again is a repair.
TEST_F(Setup, TheVersionCheckReadsTheClientProgramAndTheSameVersionIsARepair)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    EXPECT_EQ(kExitNewerInstalled, RunSetup(Setup120(), L"/S"));
    ExpectInstalled("6.1.0.129", NextServiceVersion());
    ExpectOutcome(L"newer-installed", kExitNewerInstalled, L"check-version");
    EXPECT_EQ(L"6.1.0.129", ReadOutcome().fromVersion);

    // A programs entry that claims an older version changes nothing: the program decides.
    RegistryValueGuard display(HKEY_LOCAL_MACHINE, kArpKey, L"DisplayVersion");
    display.SetString(L"6.1.0.100");
    EXPECT_EQ(kExitNewerInstalled, RunSetup(Setup120(), L"/S"));
    display.SetString(L"6.1.0.129");

    // A repair puts back a file that was lost.
    ASSERT_TRUE(::DeleteFileW(WelkoInstalled(L"data\\version.txt").c_str()));
    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    ExpectInstalled("6.1.0.129", NextServiceVersion());
    EXPECT_TRUE(Contains(SetupLog(), L"the same version: repairing it")) << Narrow(SetupLog());
    ExpectOutcome(L"installed", kExitDone, L"done");
}

// Each of the switches a deployment or the service uses, in any letter case, installs with nobody
// there to answer: /S, /QUIET, /QN and /VERYSILENT show nothing, /SILENT shows the progress and
// closes by itself. A run that waits for a person outlives the bound.
TEST_F(Setup, EachUnattendedSwitchInstallsAndEndsByItself)
{
    const wchar_t* kSwitches[] = {L"/S",         L"/s",        L"/QUIET",           L"/quiet",
                                  L"/qn",        L"/QN",       L"/VERYSILENT",      L"/verysilent",
                                  L"/SILENT",    L"/silent",   L"/LANG=de /SILENT", L"/lang=fr /Quiet",
                                  L"/S /NOTASK", L"/s /notask"};
    for (const wchar_t* arguments : kSwitches) {
        SCOPED_TRACE(Narrow(arguments));
        SetUp();
        const ProcessResult result = RunProcess(L"\"" + Setup120() + L"\" " + arguments, 60000);
        ASSERT_TRUE(result.finished) << "the setup waits for someone";
        EXPECT_EQ(kExitDone, result.exitCode);
        ExpectInstalled("6.1.0.120", ServiceVersion());
    }
}

// A switch the setup does not know never opens the wizard (under a deployment tool, a window that
// nobody closes): it is logged and the run ends with 87, nothing changed; /? shows the usage and
// ends with 0, nothing changed. A message box says either only when no quiet switch was given.
TEST_F(Setup, AnUnknownSwitchEndsWith87AndTheUsageWith0NothingChanged)
{
    const struct {
        const wchar_t* arguments;
        DWORD exitCode;
        const wchar_t* logged;
        int messageBoxes;
    } cases[] = {
        {L"/S /X", kExitInvalidSwitch, L"unknown switch /X", 0},
        {L"/quiet /restart", kExitInvalidSwitch, L"unknown switch /restart", 0},
        {L"/qn LANG=de", kExitInvalidSwitch, L"unknown switch LANG=de", 0},
        {L"/S /LOG=", kExitInvalidSwitch, L"unknown switch /LOG=", 0},
        {L"-S", kExitInvalidSwitch, L"unknown switch -S", 1},
        {L"/?", kExitDone, L"usage shown", 1},
        {L"/S /?", kExitDone, L"usage shown", 0},
        {L"/VERYSILENT /?", kExitDone, L"usage shown", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.arguments));
        SetUp();
        DeleteRegTree(HKEY_LOCAL_MACHINE, kOutcomeKey);
        const RegistrationState before = CaptureRegistrationState();
        const WindowsShown shown = RunAnsweringWindows(Setup120(), c.arguments, 60000);
        EXPECT_EQ(c.exitCode, shown.exitCode);
        EXPECT_EQ(0, shown.wizards) << "the wizard opened";
        EXPECT_EQ(c.messageBoxes, shown.messageBoxes);
        EXPECT_TRUE(Contains(SetupLog(), c.logged)) << Narrow(SetupLog());
        EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoUpdate.exe")));
        EXPECT_EQ(before, CaptureRegistrationState());
        if (c.exitCode == kExitInvalidSwitch)
            ExpectOutcome(L"invalid-switch", kExitInvalidSwitch, L"read-switches");
        else
            EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kOutcomeKey)) << "the usage is not a setup run";
    }
}

// /D= names the folder of a first install; over an installation it is ignored (and logged), so
// that the installed copy is upgraded instead of a second one orphaning the first.
TEST_F(Setup, FolderSwitchInstallsThereFirstAndIsIgnoredOverAnInstallation)
{
    const std::wstring other = L"C:\\welko-elsewhere";
    DeleteFolderTree(other);
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S /D=" + other));
    EXPECT_EQ("6.1.0.120", FileVersionOf(other + L"\\WelkoPhone.exe"));
    EXPECT_EQ(other, ReadRegString(HKEY_LOCAL_MACHINE, kArpKey, L"InstallLocation"));
    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S /D=C:\\welko-third"));
    EXPECT_EQ("6.1.0.129", FileVersionOf(other + L"\\WelkoPhone.exe"));
    EXPECT_FALSE(FileExists(L"C:\\welko-third"));
    EXPECT_TRUE(
        Contains(SetupLog(), L"/D=C:\\welko-third ignored: the installation in " + other + L" is upgraded"))
        << Narrow(SetupLog());
    EXPECT_EQ(other + L"\\WelkoPhone.exe", ReadRegString(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath"));
    EXPECT_EQ(kExitDone, RunSetup(other + L"\\Uninstall.exe", L"/S _?=" + other));
    EXPECT_FALSE(FileExists(other + L"\\WelkoPhone.exe"));
    DeleteFolderTree(other);
}

// An upgrade that fails after the service was stopped puts the previous files back and registers
// them again: the machine keeps a working updater, and the exit code and the recorded outcome say
// so. It fails at the registration (a service executable that cannot register; one whose
// registration reports success and registers nothing, as a /Service killed from outside looks
// under Wine, over a registration that an earlier cut left without the class's service) or at a
// file that cannot be written at all (a folder stands where the setup writes it). The failing
// setup's client has another main program, so its WelkoPath differs: the rollback must leave the
// previous one.
TEST_F(Setup, AFailedUpgradePutsThePreviousVersionBackAndRegistersIt)
{
    const struct {
        const char* what;
        const char* setup;
        const wchar_t* blocked;
        const wchar_t* logged;
        const wchar_t* step;
        bool classServiceLost = false;
    } cases[] = {
        {"registration fails", "WELKO_SETUP_FAILING_REGISTRATION", nullptr,
         L"WelkoUpdate.exe /Service: -2147467259", L"register"},
        {"registration reports success and registers nothing", "WELKO_SETUP_UNREGISTERED_SUCCESS", nullptr,
         L"the registration is not complete: the class's AppID " WELKO_TEST_APPID L" names the service []",
         L"register", true},
        {"a file cannot be written", "WELKO_SETUP_129", L"data\\version.txt.new",
         L"could not write data\\version.txt", L"place-files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
        ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
        if (c.blocked) {
            ASSERT_TRUE(::CreateDirectoryW(WelkoInstalled(c.blocked).c_str(), nullptr));
        }
        if (c.classServiceLost) {
            ASSERT_EQ(static_cast<LSTATUS>(ERROR_SUCCESS),
                      ::SHDeleteValueW(HKEY_CLASSES_ROOT, L"AppID\\" WELKO_TEST_APPID, L"LocalService"));
        }

        EXPECT_EQ(kExitFailed, RunSetup(BuildFileFromEnvironment(c.setup), L"/QUIET"));
        if (c.blocked) ::RemoveDirectoryW(WelkoInstalled(c.blocked).c_str());
        ExpectInstalled("6.1.0.120", ServiceVersion());
        EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoPhoneNext.exe")));
        ExpectOutcome(L"rolled-back", kExitFailed, c.step);
        const std::wstring run = SetupLog();
        EXPECT_TRUE(Contains(run, c.logged)) << Narrow(run);
        EXPECT_TRUE(Contains(run, L"putting the previous version back")) << Narrow(run);
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
        EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
        EXPECT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
        EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
    }
}

// A first install whose registration reports success and left nothing registered is a failure,
// not "installed": nothing claims the version.
TEST_F(Setup, AFirstInstallWhoseRegistrationLeftNothingFails)
{
    EXPECT_EQ(kExitFailed, RunSetup(BuildFileFromEnvironment("WELKO_SETUP_UNREGISTERED_SUCCESS"), L"/S"));
    ExpectOutcome(L"failed", kExitFailed, L"register");
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kArpKey, L"DisplayVersion"));
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath"));
    EXPECT_TRUE(Contains(SetupLog(), L"the registration is not complete: no service")) << Narrow(SetupLog());
}

// A file that another program holds open is replaced at the next restart: the setup finishes the
// rest, schedules the replacement and says so with 3010.
TEST_F(Setup, AFileInUseIsReplacedAtTheNextRestart)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    {
        System::ScopedHandle held = HoldFile(WelkoInstalled(L"data\\version.txt"));
        ASSERT_TRUE(held);
        EXPECT_EQ(kExitRestartNeeded, RunSetup(Setup129(), L"/S"));
    }
    EXPECT_TRUE(AnyPendingRenameMentions(L"data\\version.txt.new")) << "nothing scheduled for the restart";
    EXPECT_EQ("6.1.0.129", FileVersionOf(WelkoInstalled(L"WelkoPhone.exe")));
    EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());
    EXPECT_TRUE(Contains(SetupLog(), L"version.txt is in use: it is replaced at the next restart"));
    ExpectOutcome(L"restart-needed", kExitRestartNeeded, L"done");
}

// The program of a running process (here the installed client, started suspended, which maps its
// file as a running one does; in the road it is the client tool that follows the setup) cannot be
// deleted but can be renamed: the new file is in place at once and only the old copy waits for the
// restart, so the upgrade is done.
TEST_F(Setup, ARunningProgramIsReplacedAtOnceAndItsOldCopyGoesAtTheRestart)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    std::wstring commandLine = L"\"" + WelkoInstalled(L"WelkoPhone.exe") + L"\"";
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &info))
        << ::GetLastError();
    System::ScopedHandle process(info.hProcess);
    System::ScopedHandle thread(info.hThread);

    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    EXPECT_EQ("6.1.0.129", FileVersionOf(WelkoInstalled(L"WelkoPhone.exe")));
    EXPECT_FALSE(AnyPendingRenameMentions(L"WelkoPhone.exe.new")) << "the replacement waits for the restart";
    EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());

    ::TerminateProcess(process.Get(), 0);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 10000));
}

// The language a switch asks for, as the setup's log records it: the language part of a tag
// decides, anything unknown is English. The older setup over a newer installation stops right
// after reading its switches, which keeps each row quick.
TEST_F(Setup, TheLanguageSwitchPicksALanguageTheSetupHasElseEnglish)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    const struct {
        const wchar_t* arguments;
        const wchar_t* language;
    } cases[] = {
        {L"/S", L"1033"},
        {L"/S /LANG=en", L"1033"},
        {L"/S /LANG=de", L"1031"},
        {L"/S /lang=de-AT", L"1031"},
        {L"/S /LANG=fr_CA", L"1036"},
        {L"/S /LANG=xx", L"1033"},
        {L"/S /LANG=", L"1033"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kExitNewerInstalled, RunSetup(Setup120(), c.arguments)) << Narrow(c.arguments);
        const std::wstring run = SetupLog();
        EXPECT_TRUE(Contains(run, std::wstring(L"language ") + c.language))
            << Narrow(c.arguments) << ": " << Narrow(run);
    }
}

// Every line carries a UTC timestamp; each run starts a new file and the last five runs are kept;
// /LOG= writes elsewhere and the machine's log is left alone. The outcome names the log and
// carries this run's process id and the time now.
TEST_F(Setup, TheLogKeepsFiveRunsWithTimestampsAndTheOutcomeNamesItsRun)
{
    for (const wchar_t* name : {L"WelkoSetup.log", L"WelkoSetup.1.log", L"WelkoSetup.2.log",
                                L"WelkoSetup.3.log", L"WelkoSetup.4.log", L"WelkoSetup.5.log"})
        ::DeleteFileW((LogFolder() + L"\\" + name).c_str());
    const SYSTEMTIME started = InstallTest::UtcNow();
    for (int run = 1; run <= 6; ++run) {
        const StartedSetup setup = StartSetup(Setup120(), L"/S /run" + std::to_wstring(run));
        ASSERT_TRUE(setup.process);
        EXPECT_EQ(kExitInvalidSwitch, WaitForExit(setup, 60000));
        EXPECT_EQ(setup.processId, ReadOutcome().processId) << "the outcome is not this run's";
    }
    for (int kept = 0; kept < 5; ++kept) {
        const std::wstring name =
            kept == 0 ? L"WelkoSetup.log" : L"WelkoSetup." + std::to_wstring(kept) + L".log";
        const std::wstring log = ReadUtf16Lines(LogFolder() + L"\\" + name);
        SCOPED_TRACE(Narrow(name));
        EXPECT_TRUE(Contains(log, L"unknown switch /run" + std::to_wstring(6 - kept))) << Narrow(log);
        for (const auto& line : LogLines(log)) {
            EXPECT_TRUE(line.size() > 21 &&
                        InstallTest::IsUtcTimeWithin(line.substr(0, 20), started, InstallTest::UtcNow()) &&
                        line[20] == L' ')
                << Narrow(line);
        }
    }
    EXPECT_FALSE(FileExists(LogFolder() + L"\\WelkoSetup.5.log"));

    // The record's time is now, in UTC, year-month-day.
    EXPECT_TRUE(InstallTest::IsUtcTimeWithin(ReadOutcome().time, started, InstallTest::UtcNow()))
        << Narrow(ReadOutcome().time);

    const std::wstring own = L"C:\\welko-own-logs\\setup.log";
    DeleteFolderTree(L"C:\\welko-own-logs");
    const std::wstring machineLog = SetupLog();
    EXPECT_EQ(kExitDone, RunSetup(Setup120(), L"/S \"/LOG=" + own + L"\""));
    EXPECT_EQ(machineLog, SetupLog()) << "the machine's log was written";
    EXPECT_TRUE(Contains(ReadUtf16Lines(own), L"installed 6.1.0.120")) << Narrow(ReadUtf16Lines(own));
    EXPECT_EQ(own, ReadOutcome().logPath);
    DeleteFolderTree(L"C:\\welko-own-logs");
}

// Two setups at once: the second waits, bounded, for the first; still held, it ends with 1618
// and says so, and both runs' lines stay in the log. The first (the tests' own build, stopped at a
// pause point while it holds the lock) then finishes as if nothing happened.
TEST_F(Setup, ASecondSetupWaitsForTheFirstAndEndsWith1618)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    const std::wstring marker = L"C:\\welko-lock.marker";
    {
        System::ScopedHandle file(::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
    }
    ::DeleteFileW((marker + L".reached").c_str());
    const std::wstring paused = BuildFileFromEnvironment("WELKO_SETUP_PAUSE_POINTS");
    const StartedSetup first = StartSetup(
        paused, L"/S", {{L"WELKO_SETUP_TEST_PAUSE", L"saved"}, {L"WELKO_SETUP_TEST_MARKER", marker}});
    ASSERT_TRUE(first.process);
    for (int i = 0; i < 600 && !FileExists(marker + L".reached"); ++i) ::Sleep(100);
    ASSERT_TRUE(FileExists(marker + L".reached")) << "the first setup did not reach its pause point";

    const DWORD started = ::GetTickCount();
    EXPECT_EQ(kExitBusy, RunSetup(paused, L"/S"));
    EXPECT_GE(::GetTickCount() - started, 4500u) << "the second setup did not wait";
    ExpectOutcome(L"busy", kExitBusy, L"wait-for-setup");

    ::DeleteFileW(marker.c_str());
    EXPECT_EQ(kExitDone, WaitForExit(first, kSetupWaitMs));
    EXPECT_EQ(first.processId, ReadOutcome().processId);
    ExpectInstalled("6.1.0.129", NextServiceVersion());
    const std::wstring log = SetupLog();
    EXPECT_TRUE(Contains(log, L"another setup is running: waiting up to 5 s for it")) << Narrow(log);
    EXPECT_TRUE(Contains(log, L"another setup is still running: try again when it has finished"))
        << Narrow(log);
    EXPECT_TRUE(Contains(log, L"installed 6.1.0.129")) << Narrow(log);
    ::DeleteFileW((marker + L".reached").c_str());
}

// Two shipped setups started at the same moment (a deployment push racing the service's own
// update): one runs, the other waits for it and then runs as a repair. Neither fails.
TEST_F(Setup, TwoSetupsStartedTogetherBothSucceedOneAfterTheOther)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    const StartedSetup one = StartSetup(Setup129(), L"/S");
    const StartedSetup two = StartSetup(Setup129(), L"/quiet");
    ASSERT_TRUE(one.process);
    ASSERT_TRUE(two.process);
    EXPECT_EQ(kExitDone, WaitForExit(one, kSetupWaitMs));
    EXPECT_EQ(kExitDone, WaitForExit(two, kSetupWaitMs));
    ExpectInstalled("6.1.0.129", NextServiceVersion());
    const std::wstring log = SetupLog() + ReadUtf16Lines(LogFolder() + L"\\WelkoSetup.1.log");
    EXPECT_TRUE(Contains(log, L"another setup is running")) << Narrow(log);
    EXPECT_TRUE(Contains(log, L"the other setup has")) << Narrow(log);
}

// A run that was cut short leaves a journal; the uninstaller finds it too and puts the machine
// back before it removes anything.
TEST_F(Setup, TheUninstallerRollsBackAnInterruptedUpgradeFirst)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    const std::wstring marker = L"C:\\welko-cut.marker";
    {
        System::ScopedHandle file(::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
    }
    ::DeleteFileW((marker + L".reached").c_str());
    const StartedSetup cut = StartSetup(
        BuildFileFromEnvironment("WELKO_SETUP_PAUSE_POINTS"), L"/S",
        {{L"WELKO_SETUP_TEST_PAUSE", L"placed-welko-client.exe"}, {L"WELKO_SETUP_TEST_MARKER", marker}});
    ASSERT_TRUE(cut.process);
    for (int i = 0; i < 600 && !FileExists(marker + L".reached"); ++i) ::Sleep(100);
    ASSERT_TRUE(FileExists(marker + L".reached"));
    ::TerminateProcess(cut.process.Get(), 0);
    ::WaitForSingleObject(cut.process.Get(), 10000);
    ::DeleteFileW(marker.c_str());
    ::DeleteFileW((marker + L".reached").c_str());
    EXPECT_EQ(NextServiceVersion(), FileVersionOf(WelkoInstalled(L"WelkoUpdate.exe")))
        << "the cut came too early";
    EXPECT_TRUE(FileExists(WelkoInstalled(L"SetupSaved\\journal.ini")));

    EXPECT_EQ(kExitDone, RunUninstall());
    const std::wstring log = SetupLog();
    EXPECT_TRUE(Contains(log, L"the interrupted upgrade was rolled back to 6.1.0.120")) << Narrow(log);
    EXPECT_TRUE(Contains(log, L"uninstalled")) << Narrow(log);
    EXPECT_EQ(kUnregistered, CaptureRegistrationState());
    EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoUpdate.exe")));
    EXPECT_FALSE(FileExists(WelkoInstalled(L"SetupSaved")));
    ExpectOutcome(L"uninstalled", kExitDone, L"done", L"uninstall");
}

// The uninstaller cancels the recorded download, unregisters, and removes the files, the
// download folder's contents (the service's own folder, "WelkoUpdate" or "WelkoUpdate-{GUID}",
// never another one), the keys the setup wrote and the programs entry; the settings stay. Run in
// place it is itself in use: removed at the restart, and the run still a clean one (0).
TEST_F(Setup, UninstallLeavesNoServiceNoClassNoEntryAndNoFiles)
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const struct {
        const wchar_t* folder;
        bool emptied;
    } cases[] = {
        {L"WelkoUpdate", true},
        {L"WelkoUpdate-{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
        {L"WelkoUpdate-notes", false},
        {L"WelkoUpdate-{6B29FC40-CA47-1067-B31D-00DD010662DX}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.folder));
        SetUp();
        ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
        RegistryValueGuard level(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel");
        level.SetDword(4);
        const std::wstring downloads = std::wstring(temp) + c.folder;
        ::CreateDirectoryW(downloads.c_str(), nullptr);
        const std::wstring downloaded = downloads + L"\\BIT42.tmp";
        {
            System::ScopedHandle file(::CreateFileW(downloaded.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(file);
        }
        RegistryValueGuard jobFile(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile");
        jobFile.SetString(downloaded);

        EXPECT_EQ(kExitDone, RunUninstall());
        ExpectOutcome(L"uninstalled", kExitDone, L"done", L"uninstall");
        EXPECT_EQ(kUnregistered, CaptureRegistrationState());
        EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kArpKey));
        EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath"));
        EXPECT_EQ(!c.emptied, FileExists(downloaded));
        for (const wchar_t* name : {L"WelkoUpdate.exe", L"welko-client.exe", L"WelkoPhone.exe",
                                    L"data\\version.txt", L"data\\lang\\de\\strings.txt", L"data\\lang"})
            EXPECT_FALSE(FileExists(WelkoInstalled(name))) << Narrow(name);
        // Run in place, the uninstaller is its own file in use.
        std::wstring pending;
        for (const auto& pair : PendingRenames()) pending += pair + L"; ";
        EXPECT_TRUE(AnyPendingRenameMentions(L"Uninstall.exe")) << Narrow(pending);
        EXPECT_EQ(4u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel"));
        DeleteFolderTree(downloads);
    }
}

// However the uninstaller is started (the _?= of an in-place run unquoted, quoted as PowerShell
// passes an argument with spaces, or left out, as Add/Remove Programs runs it), the caller waits
// for the uninstall itself and gets its exit code: when it returns, the work is done.
TEST_F(Setup, TheUninstallerIsWaitedForWhateverWayItIsStarted)
{
    const std::wstring forms[] = {L"/S _?=" + WelkoInstallFolder(),
                                  L"/S \"_?=" + WelkoInstallFolder() + L"\"", L"/S", L"/quiet"};
    for (const auto& arguments : forms) {
        SCOPED_TRACE(Narrow(arguments));
        SetUp();
        ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
        EXPECT_EQ(kExitDone, RunSetup(WelkoInstalled(L"Uninstall.exe"), arguments));
        EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoUpdate.exe")))
            << "the uninstall was not done when it returned";
        EXPECT_EQ(kUnregistered, CaptureRegistrationState());
        ExpectOutcome(L"uninstalled", kExitDone, L"done", L"uninstall");
    }

    // A copy run from elsewhere, told the installation's folder with _?=, removes that one.
    const std::wstring scratch = L"C:\\welko-uninstaller-copy";
    for (const std::wstring& quote : {
             std::wstring(),
             std::wstring(L"\""),
         }) {
        SCOPED_TRACE("a copy, _?= quoted: " + Narrow(quote));
        SetUp();
        DeleteFolderTree(scratch);
        ASSERT_TRUE(::CreateDirectoryW(scratch.c_str(), nullptr));
        ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
        ASSERT_TRUE(::CopyFileW(WelkoInstalled(L"Uninstall.exe").c_str(),
                                (scratch + L"\\Uninstall.exe").c_str(), FALSE));
        EXPECT_EQ(kExitDone, RunSetup(scratch + L"\\Uninstall.exe",
                                      L"/S " + quote + L"_?=" + WelkoInstallFolder() + quote));
        EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoUpdate.exe")));
        EXPECT_FALSE(FileExists(WelkoInstalled(L"Uninstall.exe"))) << "not in use, it goes at once";
        EXPECT_EQ(kUnregistered, CaptureRegistrationState());
        DeleteFolderTree(scratch);
    }
}

}  // namespace
