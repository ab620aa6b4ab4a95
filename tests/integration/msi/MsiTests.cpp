// WelkoSetup-<version>.msi as Group Policy and the management tools run it: msiexec /i /qn installs
// through the setup it carries, a newer package upgrades (a major upgrade), the service's own update
// (the newer setup run directly) leaves the package's registration hidden and harmless, /x removes
// the installation through the uninstaller that is there now. After each, the machine shows one
// Welko entry in Add/Remove Programs with the version that is installed.
#include <gtest/gtest.h>

#include <windows.h>

#include <msi.h>

#include "platform/system/ScopedHolder.h"
#include "support/DeploymentSupport.h"
#include "support/RegistrationChecks.h"
#include "support/ScheduledTask.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

using namespace TestSupport;

constexpr DWORD kMsiWaitMs = 300000;
constexpr DWORD kSetupWaitMs = 180000;

// Every line of a verbose msiexec log (ASCII under Wine, UTF-16 on Windows).
std::vector<std::string> LogLines(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    std::string text;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text =
            Narrow(std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2));
    } else {
        text.assign(bytes.begin(), bytes.end());
    }
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The index of the last line that holds piece, or -1.
long LastLineWith(const std::vector<std::string>& lines, const std::string& piece)
{
    for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i)
        if (lines[static_cast<size_t>(i)].find(piece) != std::string::npos) return i;
    return -1;
}

// The setup's own logs, oldest first: the runs the machine-wide %ProgramData%\Welko\Logs keeps
// (one file a run, the last five), then the account's %TEMP%\WelkoSetup.log of older setups (UTF-16,
// with or without a byte-order mark).
std::wstring SetupLogText()
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    wchar_t machine[MAX_PATH] = {};
    ::ExpandEnvironmentStringsW(L"%ProgramData%\\Welko\\Logs\\", machine, MAX_PATH);
    std::vector<std::wstring> paths;
    for (const wchar_t* name : {L"WelkoSetup.4.log", L"WelkoSetup.3.log", L"WelkoSetup.2.log",
                                L"WelkoSetup.1.log", L"WelkoSetup.log"})
        paths.push_back(std::wstring(machine) + name);
    paths.push_back(std::wstring(temp) + L"WelkoSetup.log");
    std::wstring text;
    for (const std::wstring& path : paths) {
        const std::vector<BYTE> bytes = ReadFileBytes(path);
        text += std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    }
    return text;
}

// The Result of the setup's recorded outcome (LastSetup), or empty.
std::wstring LastSetupResult()
{
    return ReadRegString(HKEY_LOCAL_MACHINE, std::wstring(kSettingsKey) + L"\\LastSetup", L"Result")
        .value_or(L"");
}

class Msi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Package(120).empty()) << "WELKO_MSI_120 is not set";
        ASSERT_EQ(1, CountProcesses(L"services.exe")) << "the prefix must run exactly one services.exe";
        ASSERT_TRUE(ResetToNothingInstalled());
    }

    static std::wstring Package(int revision)
    {
        return BuildFileFromEnvironment(revision == 120 ? "WELKO_MSI_120" : "WELKO_MSI_129");
    }
    static std::wstring Setup(int revision)
    {
        return BuildFileFromEnvironment(revision == 120 ? "WELKO_SETUP_120" : "WELKO_SETUP_129");
    }

    // msiexec with a verbose log in the scratch folder, named after what it does.
    DWORD Msiexec(const std::wstring& arguments, const std::wstring& logName)
    {
        m_log = m_scratch.File(logName);
        return RunBounded(L"msiexec.exe " + arguments + L" /l*v \"" + m_log + L"\"", kMsiWaitMs);
    }
    std::vector<std::string> Log() const { return LogLines(m_log); }

    // One visible entry, the setup's, with this version; the installed client and the service of
    // that version; the daily check registered.
    static void ExpectInstalledWithOneEntry(const std::string& version)
    {
        const auto visible = VisibleWelkoEntries();
        ASSERT_EQ(1u, visible.size()) << Entries();
        EXPECT_EQ(L"Welko", visible[0].key);
        EXPECT_EQ(Widen(version), visible[0].displayVersion);
        EXPECT_EQ(version, FileVersionOf(WelkoInstalled(L"WelkoPhone.exe")));
        EXPECT_EQ(WelkoInstalled(L"WelkoPhone.exe"),
                  ReadRegString(HKEY_LOCAL_MACHINE, kWelkoClientKey, L"WelkoPath"));
        EXPECT_EQ(kServiceRegistered, CaptureRegistrationState());
    }

    static void ExpectNothingInstalled()
    {
        EXPECT_TRUE(VisibleWelkoEntries().empty()) << Entries();
        EXPECT_TRUE(RegisteredPackages().empty());
        EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoPhone.exe")));
        EXPECT_FALSE(FileExists(WelkoInstalled(L"WelkoUpdate.exe")));
        EXPECT_FALSE(FileExists(WelkoInstalled(L"Uninstall.exe")));
        EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kWelkoClientKey, L"WelkoPath"));
        EXPECT_EQ(kUnregistered, CaptureRegistrationState());
        EXPECT_FALSE(ReadRegisteredTask(kUpdateCheckTask));
        EXPECT_FALSE(FileExists(CarriedSetupFolder())) << "the package's copy of the setup is still there";
    }

    // Exactly one package registered, of this version, and hidden from Add/Remove Programs.
    static void ExpectOneHiddenPackage(const std::wstring& version)
    {
        const auto packages = RegisteredPackages();
        ASSERT_EQ(1u, packages.size());
        EXPECT_EQ(version, packages[0].substr(39));
        bool hidden = false;
        for (const ArpEntry& entry : ArpEntries())
            if (entry.key == packages[0].substr(0, 38)) hidden = entry.systemComponent;
        EXPECT_TRUE(hidden) << "the package's own entry is visible: " << Entries();
    }

    static std::wstring CarriedSetupFolder()
    {
        wchar_t folder[MAX_PATH] = {};
        ::ExpandEnvironmentStringsW(L"%CommonProgramFiles%\\Welko\\Setup", folder, MAX_PATH);
        return folder;
    }

    static std::string Entries()
    {
        std::string text;
        for (const ArpEntry& entry : ArpEntries())
            text += Narrow(entry.key + L" \"" + entry.displayName + L"\" " + entry.displayVersion +
                           (entry.systemComponent ? L" hidden" : L"")) +
                    "; ";
        return text;
    }

    ScratchFolder m_scratch;
    std::wstring m_log;
};

// Install, then remove. The log shows the order: the setup runs, deferred, after the package's
// file is in place; the uninstaller runs before the package's file is removed.
TEST_F(Msi, InstallsThroughTheCarriedSetupAndRemovesThroughTheUninstaller)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(120) + L"\" /qn", L"install.log"));
    ExpectInstalledWithOneEntry("6.1.0.120");
    ExpectOneHiddenPackage(L"6.1.0.120");
    EXPECT_TRUE(ReadRegisteredTask(kUpdateCheckTask));
    {
        const auto lines = Log();
        const long files = LastLineWith(lines, ": InstallFiles. Return value 1");
        const long running =
            LastLineWith(lines, "WelkoSetupActions: running \"" + Narrow(CarriedSetupFolder()) +
                                    "\\WelkoSetup-6.1.0.120.exe\" /S");
        const long ended = LastLineWith(lines, "WelkoSetupActions: the setup ended with exit code 0 (done)");
        const long finalized = LastLineWith(lines, ": InstallFinalize. Return value 1");
        EXPECT_LT(0, files);
        EXPECT_LT(files, running) << "the setup ran before its file was placed";
        EXPECT_LT(running, ended);
        EXPECT_LT(ended, finalized);
    }

    ASSERT_EQ(0u, Msiexec(L"/x \"" + Package(120) + L"\" /qn", L"remove.log"));
    ExpectNothingInstalled();
    const auto lines = Log();
    const long uninstaller =
        LastLineWith(lines, "WelkoSetupActions: the uninstaller ended with exit code 0 (done)");
    const long removeFiles = LastLineWith(lines, ": RemoveFiles. Return value 1");
    EXPECT_LT(0, uninstaller);
    EXPECT_LT(uninstaller, removeFiles) << "the package's file went before the uninstaller ran";
}

// A newer package replaces the older one's registration and runs its own setup over the
// installation; then its removal removes everything.
TEST_F(Msi, ANewerPackageUpgradesAndLeavesOneEntryAndOnePackage)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(120) + L"\" /qn", L"install-120.log"));
    ExpectInstalledWithOneEntry("6.1.0.120");

    const std::wstring before = SetupLogText();
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(129) + L"\" /qn", L"install-129.log"));
    ExpectInstalledWithOneEntry("6.1.0.129");
    ExpectOneHiddenPackage(L"6.1.0.129");
    EXPECT_LT(0, LastLineWith(Log(), "WelkoSetupActions: the setup ended with exit code 0 (done)"));
    // Windows Installer removes the older package with UPGRADINGPRODUCTCODE set, which keeps its
    // uninstaller from running: the installation stays for the newer setup to upgrade in place.
    // Wine's RemoveExistingProducts runs "msiexec /qn /i {older} REMOVE=ALL" and sets no
    // UPGRADINGPRODUCTCODE (measured), so under Wine the older package's removal runs the
    // uninstaller and the newer setup installs afresh; the end is the same machine.
    // Each run writes a log file of its own and the machine keeps the last five: the runs since
    // are the files that were not there before.
    const std::wstring after = SetupLogText();
    const std::wstring run = after.size() > before.size() && after.compare(0, before.size(), before) == 0
                                 ? after.substr(before.size())
                                 : after;
    const bool uninstalledOnTheWay = run.find(L"Welko uninstall 6.1.0.120") != std::wstring::npos;
    std::cout << "the older package's removal " << (uninstalledOnTheWay ? "ran" : "did not run")
              << " the uninstaller\n";
    EXPECT_NE(std::wstring::npos, run.find(L"Welko setup 6.1.0.129")) << Narrow(run);
    EXPECT_EQ(L"installed", LastSetupResult());
    EXPECT_FALSE(FileExists(CarriedSetupFolder() + L"\\WelkoSetup-6.1.0.120.exe"));

    ASSERT_EQ(0u, Msiexec(L"/x \"" + Package(129) + L"\" /qn", L"remove-129.log"));
    ExpectNothingInstalled();
}

// The service's own road: the newer setup run directly, as the service runs it. The machine shows
// the new version once; the package's registration, still of the older version, stays hidden, and
// removing that package removes the newer installation through the uninstaller that is there now.
TEST_F(Msi, TheServicesOwnUpdateLeavesOneEntryAndThePackageStillRemovesIt)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(120) + L"\" /qn", L"install-120.log"));
    ASSERT_EQ(0u, RunBounded(L"\"" + Setup(129) + L"\" /QUIET", kSetupWaitMs));
    ExpectInstalledWithOneEntry("6.1.0.129");
    ExpectOneHiddenPackage(L"6.1.0.120");

    // Group Policy installing the newer package afterwards: an upgrade of the package, a reinstall of
    // the same version by the setup.
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(129) + L"\" /qn", L"install-129.log"));
    ExpectInstalledWithOneEntry("6.1.0.129");
    ExpectOneHiddenPackage(L"6.1.0.129");

    ASSERT_EQ(0u, RunBounded(L"\"" + Setup(129) + L"\" /QUIET", kSetupWaitMs));
    ASSERT_EQ(0u, Msiexec(L"/x \"" + Package(129) + L"\" /qn", L"remove.log"));
    ExpectNothingInstalled();
}

// Removing the package after the installation was removed by its own entry: nothing to run, and
// the package goes.
TEST_F(Msi, RemovingThePackageOfAnInstallationRemovedByHandSucceeds)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(120) + L"\" /qn", L"install.log"));
    RunBounded(L"\"" + WelkoInstalled(L"Uninstall.exe") + L"\" /S _?=" + WelkoInstallFolder(), kSetupWaitMs);
    ASSERT_TRUE(VisibleWelkoEntries().empty()) << Entries();
    ASSERT_EQ(0u, Msiexec(L"/x \"" + Package(120) + L"\" /qn", L"remove.log"));
    EXPECT_TRUE(RegisteredPackages().empty());
    EXPECT_LT(0, LastLineWith(Log(), "nothing to uninstall"));
}

// The setup's outcome decides the package's: "restart needed" is success, and msiexec then says
// 3010 (told not to restart); a setup that fails, or finds a newer version, fails the package with
// 1603 and leaves the machine as it was, the package unregistered.
TEST_F(Msi, TheSetupsExitCodeDecidesThePackagesOutcome)
{
    // A file held open: the setup places the rest and says a restart is needed.
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(120) + L"\" /qn", L"install-120.log"));
    {
        System::ScopedHandle held(::CreateFileW(WelkoInstalled(L"data\\version.txt").c_str(), GENERIC_READ, 0,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS_REBOOT_REQUIRED),
                  Msiexec(L"/i \"" + Package(129) + L"\" /qn /norestart", L"restart.log"));
    }
    // For the record: how the package's log tells of the restart.
    for (const std::string& line : Log()) {
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (line.find("WelkoSetupActions") != std::string::npos ||
            lower.find("reboot") != std::string::npos || lower.find("restart") != std::string::npos)
            std::cout << "restart.log: " << line << "\n";
    }
    EXPECT_LT(0, LastLineWith(Log(), "WelkoSetupActions: the setup ended with exit code 3010"));
    EXPECT_EQ("6.1.0.129", FileVersionOf(WelkoInstalled(L"WelkoPhone.exe")));
    ExpectOneHiddenPackage(L"6.1.0.129");
    EXPECT_EQ(1u, VisibleWelkoEntries().size()) << Entries();

    // A newer version installed: the older package fails and registers nothing.
    ASSERT_TRUE(ResetToNothingInstalled());
    ASSERT_EQ(0u, RunBounded(L"\"" + Setup(129) + L"\" /S", kSetupWaitMs));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSTALL_FAILURE),
              Msiexec(L"/i \"" + Package(120) + L"\" /qn", L"older.log"));
    ExpectInstalledWithOneEntry("6.1.0.129");
    EXPECT_TRUE(RegisteredPackages().empty());
    EXPECT_LT(
        0,
        LastLineWith(
            Log(), "WelkoSetupActions: the setup ended with exit code 1638 (a newer version is installed)"));

    // A setup whose registration fails over 6.1.0.120: it rolls back, and so does the package.
    ASSERT_TRUE(ResetToNothingInstalled());
    ASSERT_EQ(0u, RunBounded(L"\"" + Setup(120) + L"\" /S", kSetupWaitMs));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSTALL_FAILURE),
              Msiexec(L"/i \"" + BuildFileFromEnvironment("WELKO_MSI_FAILING_REGISTRATION") + L"\" /qn",
                      L"failing.log"));
    ExpectInstalledWithOneEntry("6.1.0.120");
    EXPECT_TRUE(RegisteredPackages().empty());
    EXPECT_FALSE(FileExists(CarriedSetupFolder() + L"\\WelkoSetup-6.1.0.129.exe"));
    EXPECT_LT(0, LastLineWith(Log(), "WelkoSetupActions: the setup ended with exit code 1603 (failed)"));
    EXPECT_EQ(L"rolled-back", LastSetupResult());
}

// NOTASK=1 on the msiexec command line passes /NOTASK to the setup.
TEST_F(Msi, NotaskLeavesTheDailyCheckOut)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Package(120) + L"\" /qn NOTASK=1", L"install.log"));
    ExpectInstalledWithOneEntry("6.1.0.120");
    EXPECT_FALSE(ReadRegisteredTask(kUpdateCheckTask));
    EXPECT_LT(0, LastLineWith(Log(), "WelkoSetup-6.1.0.120.exe\" /S /NOTASK"));
}

}  // namespace
