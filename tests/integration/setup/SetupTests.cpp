// The signed setups the build makes, run as an administrator runs them: a first install, an
// upgrade over a running service, what a failed upgrade leaves, files in use, and the uninstall.
// The prefix is shared, so every test starts from a machine with nothing installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <shlwapi.h>

#include "platform/system/ScopedHolder.h"
#include "support/RegistrationChecks.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

using namespace TestSupport;

constexpr wchar_t kArpKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Welko";
constexpr wchar_t kClientKey[] = L"Software\\Welko\\Phone";
constexpr wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";

// The setup's documented exit codes.
constexpr DWORD kExitDone = 0;
constexpr DWORD kExitNewerInstalled = 4;
constexpr DWORD kExitFilesInUse = 5;
constexpr DWORD kExitRolledBack = 7;

constexpr DWORD kSetupWaitMs = 180000;

std::wstring SetupPath(const char* variable)
{
    const char* path = getenv(variable);
    return path ? WindowsPathOfUnixPath(path) : std::wstring();
}

// %ProgramFiles% of this 32-bit process: the 32-bit view's folder, where the setup installs.
std::wstring InstallFolder()
{
    wchar_t folder[MAX_PATH] = {};
    ::ExpandEnvironmentStringsW(L"%ProgramFiles%\\Welko", folder, MAX_PATH);
    return folder;
}

std::wstring Installed(const std::wstring& name)
{
    return InstallFolder() + L"\\" + name;
}

// The fixed file version of a program, "a.b.c.d", or empty.
std::string FileVersionOf(const std::wstring& path)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<BYTE> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return std::string();
    char text[64];
    snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu", info->dwFileVersionMS >> 16,
             info->dwFileVersionMS & 0xFFFF, info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    return text;
}

// The setup's own log: UTF-16 lines without a byte-order mark, appended to by every run.
std::wstring SetupLog()
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::vector<BYTE> bytes = ReadFileBytes(std::wstring(temp) + L"WelkoSetup.log");
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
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

void DeleteFolderTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW data;
    System::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (find) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteFolderTree(path);
            else
                ::DeleteFileW(path.c_str());
        } while (::FindNextFileW(find.Get(), &data));
    }
    ::RemoveDirectoryW(folder.c_str());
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
        DeleteFolderTree(InstallFolder());
        ASSERT_FALSE(FileExists(InstallFolder())) << "the install folder of an earlier test is still there";
    }

    static std::wstring Setup120() { return SetupPath("WELKO_SETUP_120"); }
    static std::wstring Setup129() { return SetupPath("WELKO_SETUP_129"); }

    // The exit code; a run that outlives the bound fails the test.
    static DWORD RunSetup(const std::wstring& setup, const std::wstring& arguments)
    {
        const ProcessResult result = RunProcess(L"\"" + setup + L"\" " + arguments, kSetupWaitMs);
        EXPECT_TRUE(result.finished) << "still running after " << kSetupWaitMs << " ms: " << Narrow(setup);
        return result.exitCode;
    }

    // Run in place (_?=), so that the exit code is the uninstaller's own and not that of the copy
    // that starts it from the temporary folder.
    static DWORD RunUninstall() { return RunSetup(Installed(L"Uninstall.exe"), L"/S _?=" + InstallFolder()); }

    // What a first install of setup leaves.
    static void ExpectInstalled(const std::string& version, const std::string& serviceVersion)
    {
        EXPECT_EQ(version, FileVersionOf(Installed(L"WelkoPhone.exe")));
        EXPECT_EQ(serviceVersion, FileVersionOf(Installed(L"WelkoUpdate.exe")));
        EXPECT_TRUE(FileExists(Installed(L"welko-client.exe")));
        EXPECT_TRUE(FileExists(Installed(L"data\\version.txt")));
        EXPECT_EQ(Installed(L"WelkoPhone.exe"), ReadRegString(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath"));
        const auto config = QueryServiceConfiguration();
        ASSERT_TRUE(config) << "no service";
        EXPECT_EQ(L"\"" + Installed(L"WelkoUpdate.exe") + L"\"", config->binaryPath);
        EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());

        const std::wstring uninstall = L"\"" + Installed(L"Uninstall.exe") + L"\"";
        const struct {
            const wchar_t* name;
            std::wstring value;
        } arp[] = {
            {L"DisplayName", L"Welko"},
            {L"DisplayVersion", Widen(version)},
            {L"Publisher", L"Welko Software Ltd"},
            {L"UninstallString", uninstall},
            {L"QuietUninstallString", uninstall + L" /S"},
        };
        for (const auto& value : arp)
            EXPECT_EQ(value.value, ReadRegString(HKEY_LOCAL_MACHINE, kArpKey, value.name))
                << Narrow(value.name);
        // The files come to about 1.3 MB; the size is in KB.
        const auto size = ReadRegDword(HKEY_LOCAL_MACHINE, kArpKey, L"EstimatedSize");
        ASSERT_TRUE(size);
        EXPECT_GT(*size, 500u);
        EXPECT_LT(*size, 20000u);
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
    // COM starts the service on demand; the setup never does.
    const auto status = QueryServiceStatusNow();
    ASSERT_TRUE(status);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status->dwCurrentState);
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

TEST_F(Setup, AnOlderSetupOverANewerInstallationChangesNothing)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    EXPECT_EQ(kExitNewerInstalled, RunSetup(Setup120(), L"/S"));
    ExpectInstalled("6.1.0.129", NextServiceVersion());
}

// Each of the switches a deployment or the service uses installs with nobody there to answer:
// /S and /QUIET show nothing, /SILENT shows the progress and closes by itself. A run that waits for
// a person outlives the bound.
TEST_F(Setup, EachUnattendedSwitchInstallsAndEndsByItself)
{
    const wchar_t* kSwitches[] = {L"/S", L"/QUIET", L"/SILENT", L"/LANG=de /SILENT", L"/LANG=fr /QUIET"};
    for (const wchar_t* arguments : kSwitches) {
        SCOPED_TRACE(Narrow(arguments));
        SetUp();
        const ProcessResult result = RunProcess(L"\"" + Setup120() + L"\" " + arguments, 60000);
        ASSERT_TRUE(result.finished) << "the setup waits for someone";
        EXPECT_EQ(kExitDone, result.exitCode);
        ExpectInstalled("6.1.0.120", ServiceVersion());
    }
}

// An upgrade that fails after the service was stopped puts the previous files back and registers
// them again: the machine keeps a working updater, and the exit code says so. It fails either at
// the registration (a setup whose service executable cannot register) or at a file that cannot be
// written at all (a folder stands where the setup writes it).
TEST_F(Setup, AFailedUpgradePutsThePreviousVersionBackAndRegistersIt)
{
    const struct {
        const char* what;
        const char* setup;
        const wchar_t* blocked;
        const wchar_t* logged;
    } cases[] = {
        {"registration fails", "WELKO_SETUP_FAILING_REGISTRATION", nullptr,
         L"WelkoUpdate.exe /Service: -2147467259"},
        {"a file cannot be written", "WELKO_SETUP_129", L"WelkoPhone.exe.new",
         L"could not write WelkoPhone.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
        ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
        if (c.blocked) {
            ASSERT_TRUE(::CreateDirectoryW(Installed(c.blocked).c_str(), nullptr));
        }
        const size_t before = SetupLog().size();

        EXPECT_EQ(kExitRolledBack, RunSetup(SetupPath(c.setup), L"/QUIET"));
        ExpectInstalled("6.1.0.120", ServiceVersion());
        const std::wstring run = SetupLog().substr(before);
        EXPECT_NE(std::wstring::npos, run.find(c.logged)) << Narrow(run);
        EXPECT_NE(std::wstring::npos, run.find(L"putting the previous version back")) << Narrow(run);
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
        EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
        EXPECT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
        EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED, 30000));
    }
}

// A file that another program holds open is replaced at the next restart: the setup finishes the
// rest, schedules the replacement and says so.
TEST_F(Setup, AFileInUseIsReplacedAtTheNextRestart)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    {
        System::ScopedHandle held = HoldFile(Installed(L"data\\version.txt"));
        ASSERT_TRUE(held);
        EXPECT_EQ(kExitFilesInUse, RunSetup(Setup129(), L"/S"));
    }
    EXPECT_TRUE(AnyPendingRenameMentions(L"data\\version.txt.new")) << "nothing scheduled for the restart";
    EXPECT_EQ("6.1.0.129", FileVersionOf(Installed(L"WelkoPhone.exe")));
    EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());
    EXPECT_NE(std::wstring::npos,
              SetupLog().find(L"version.txt is in use: it is replaced at the next restart"));
}

// The program of a running process (here the installed client, started suspended, which maps its
// file as a running one does; in the road it is the client tool that follows the setup) cannot be
// deleted but can be renamed: the new file is in place at once and only the old copy waits for the
// restart, so the upgrade is done.
TEST_F(Setup, ARunningProgramIsReplacedAtOnceAndItsOldCopyGoesAtTheRestart)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    std::wstring commandLine = L"\"" + Installed(L"WelkoPhone.exe") + L"\"";
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &info))
        << ::GetLastError();
    System::ScopedHandle process(info.hProcess);
    System::ScopedHandle thread(info.hThread);

    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    EXPECT_EQ("6.1.0.129", FileVersionOf(Installed(L"WelkoPhone.exe")));
    EXPECT_TRUE(AnyPendingRenameMentions(L"WelkoPhone.exe.old")) << "the old copy is not removed at the restart";
    EXPECT_FALSE(AnyPendingRenameMentions(L"WelkoPhone.exe.new")) << "the replacement waits for the restart";
    EXPECT_NE(std::wstring::npos, SetupLog().find(L"WelkoPhone.exe is running: replaced now"));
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
        {L"/S /LANG=de-AT", L"1031"},
        {L"/S /LANG=fr_CA", L"1036"},
        {L"/S /LANG=xx", L"1033"},
        {L"/S /LANG=", L"1033"},
    };
    for (const auto& c : cases) {
        const size_t before = SetupLog().size();
        EXPECT_EQ(kExitNewerInstalled, RunSetup(Setup120(), c.arguments)) << Narrow(c.arguments);
        const std::wstring run = SetupLog().substr(before);
        EXPECT_NE(std::wstring::npos, run.find(std::wstring(L"language ") + c.language))
            << Narrow(c.arguments) << ": " << Narrow(run);
    }
}

// The uninstaller cancels the recorded download, unregisters, and removes the files, the
// download folder's contents, the keys the setup wrote and the programs entry; the settings stay.
TEST_F(Setup, UninstallLeavesNoServiceNoClassNoEntryAndNoFiles)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    RegistryValueGuard level(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel");
    level.SetDword(4);
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring downloads = std::wstring(temp) + L"WelkoUpdate";
    ::CreateDirectoryW(downloads.c_str(), nullptr);
    const std::wstring downloaded = downloads + L"\\BIT42.tmp";
    {
        System::ScopedHandle file(::CreateFileW(downloaded.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
    }
    RegistryValueGuard jobFile(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile");
    jobFile.SetString(downloaded);

    EXPECT_EQ(kExitFilesInUse, RunUninstall()) << "the uninstaller in use is scheduled for the restart";
    EXPECT_EQ(kUnregistered, CaptureRegistrationState());
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kArpKey));
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath"));
    EXPECT_FALSE(FileExists(downloaded));
    for (const wchar_t* name :
         {L"WelkoUpdate.exe", L"welko-client.exe", L"WelkoPhone.exe", L"data\\version.txt"})
        EXPECT_FALSE(FileExists(Installed(name))) << Narrow(name);
    // Run in place, the uninstaller is its own file in use.
    std::wstring pending;
    for (const auto& pair : PendingRenames()) pending += pair + L"; ";
    EXPECT_TRUE(AnyPendingRenameMentions(L"Uninstall.exe")) << Narrow(pending);
    EXPECT_TRUE(FileExists(Installed(L"Uninstall.exe"))) << Narrow(pending);
    EXPECT_EQ(4u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel"));
}

}  // namespace
