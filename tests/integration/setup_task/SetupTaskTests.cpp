// The daily check the setup registers with the Task Scheduler: what is registered, what its action
// does when run as the task runs it, /NOTASK, the upgrade that replaces it and the uninstall that
// removes it.
//
// Wine's scheduler keeps a task's registration info and settings but stores no trigger, no
// principal and no action of a definition (its stored XML has "<Triggers/>" or none, an empty
// "<Principal>" and no action; measured, and what ReadsBackWhatWineKeeps prints), its parser reads
// no action and no calendar trigger either, and it never starts a task by its trigger. So the
// registration is read back for what Wine keeps, and the rest is read from the definition the
// setup handed to the scheduler, which it keeps beside the program.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/CapturedProcess.h"
#include "support/DeploymentSupport.h"
#include "support/InstallTestSupport.h"
#include "support/ScheduledTask.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

using namespace TestSupport;

constexpr DWORD kExitDone = 0;
constexpr DWORD kSetupWaitMs = 180000;
// welko-client update, run as the task runs it, ends by itself within its own bounds.
constexpr DWORD kClientWaitMs = 300000;

std::wstring KeptDefinitionPath()
{
    return WelkoInstalled(L"WelkoUpdateCheck.xml");
}

// The text of the first <name> element of a definition, its references resolved; nullopt when
// there is none. Enough for the one fixed definition the setup writes.
std::optional<std::wstring> ElementText(const std::wstring& xml, const std::wstring& name)
{
    const size_t open = xml.find(L"<" + name + L">");
    if (open == std::wstring::npos) return std::nullopt;
    const size_t start = open + name.size() + 2;
    const size_t close = xml.find(L"</" + name + L">", start);
    if (close == std::wstring::npos) return std::nullopt;
    std::wstring text = xml.substr(start, close - start);
    for (size_t at = text.find(L"&amp;"); at != std::wstring::npos; at = text.find(L"&amp;", at + 1))
        text.replace(at, 5, L"&");
    return text;
}

size_t Occurrences(const std::wstring& text, const std::wstring& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::wstring::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The definition the setup registered, which it keeps beside the program; empty when missing.
std::wstring KeptDefinition()
{
    return FileExists(KeptDefinitionPath()) ? ReadUtf16File(KeptDefinitionPath()) : std::wstring();
}

size_t CountOfCheckTasks()
{
    const auto names = RootTaskNames();
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::wstring& name) {
        return name.find(L"WelkoUpdateCheck") != std::wstring::npos;
    }));
}

class SetupTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Setup120().empty()) << "WELKO_SETUP_120 is not set";
        ASSERT_TRUE(ResetToNothingInstalled());
    }

    static std::wstring Setup120() { return BuildFileFromEnvironment("WELKO_SETUP_120"); }
    static std::wstring Setup129() { return BuildFileFromEnvironment("WELKO_SETUP_129"); }

    static DWORD RunSetup(const std::wstring& setup, const std::wstring& arguments)
    {
        return RunBounded(L"\"" + setup + L"\" " + arguments, kSetupWaitMs);
    }
    // Unquoted _?= (the uninstaller takes the rest of the line), run in place.
    static DWORD RunUninstall()
    {
        return RunBounded(L"\"" + WelkoInstalled(L"Uninstall.exe") + L"\" /S _?=" + WelkoInstallFolder(),
                          kSetupWaitMs);
    }

    // What the registered check must be: the client tool of this installation with "update", as
    // SYSTEM with the highest rights, daily with an hour's random delay, on battery too, and soon
    // after a missed start.
    static void ExpectTheDailyCheck()
    {
        std::wstring error;
        const auto registered = ReadRegisteredTask(kUpdateCheckTask, &error);
        ASSERT_TRUE(registered) << Narrow(error);
        EXPECT_TRUE(registered->startWhenAvailable);
        EXPECT_FALSE(registered->disallowStartIfOnBatteries);
        EXPECT_FALSE(registered->stopIfGoingOnBatteries);
        EXPECT_TRUE(registered->enabled);
        EXPECT_EQ(L"Checks daily for a newer Welko and installs it.", registered->description);

        // The rest from the definition the setup handed to the scheduler, which the scheduler's
        // parser accepts.
        const std::wstring kept = KeptDefinition();
        ASSERT_FALSE(kept.empty()) << "no definition at " << Narrow(KeptDefinitionPath());
        EXPECT_TRUE(ParseTaskXml(kept)) << "the scheduler's parser refuses the definition";
        EXPECT_EQ(1u, Occurrences(kept, L"<Exec>"));
        EXPECT_EQ(L"\"" + WelkoInstalled(L"welko-client.exe") + L"\"", ElementText(kept, L"Command"));
        EXPECT_EQ(L"update", ElementText(kept, L"Arguments"));
        EXPECT_EQ(WelkoInstallFolder(), ElementText(kept, L"WorkingDirectory"));
        EXPECT_EQ(L"S-1-5-18", ElementText(kept, L"UserId"));
        EXPECT_EQ(L"HighestAvailable", ElementText(kept, L"RunLevel"));
        EXPECT_EQ(1u, Occurrences(kept, L"<CalendarTrigger>"));
        EXPECT_EQ(L"PT1H", ElementText(kept, L"RandomDelay"));
        EXPECT_EQ(L"1", ElementText(kept, L"DaysInterval"));
        EXPECT_EQ(L"true", ElementText(kept, L"StartWhenAvailable"));
        EXPECT_EQ(L"false", ElementText(kept, L"DisallowStartIfOnBatteries"));
        EXPECT_EQ(L"false", ElementText(kept, L"StopIfGoingOnBatteries"));
        // Where the store keeps the rest (Windows does), it must be what was handed over.
        if (registered->actionCount > 0) {
            ASSERT_EQ(1u, registered->execActions.size());
            EXPECT_EQ(*ElementText(kept, L"Command") + L"|update|" + WelkoInstallFolder(),
                      registered->execActions[0]);
        }
        if (!registered->userId.empty()) EXPECT_EQ(L"S-1-5-18", registered->userId);
        if (!registered->triggers.empty()) {
            ASSERT_EQ(1u, registered->triggers.size());
            EXPECT_EQ(L"2|PT1H|", registered->triggers[0].substr(0, 7)) << Narrow(registered->triggers[0]);
        }
    }
};

TEST_F(SetupTask, AFirstInstallRegistersTheDailyCheckOfTheClientToolAsSystem)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    ExpectTheDailyCheck();
    EXPECT_EQ(1u, CountOfCheckTasks());
    EXPECT_EQ(1u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"ScheduledCheck"));
}

// What Wine's store gives back of the registration, printed for the record: the settings, and
// neither trigger, principal nor action.
TEST_F(SetupTask, ReadsBackWhatWineKeeps)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    const auto registered = ReadRegisteredTask(kUpdateCheckTask);
    ASSERT_TRUE(registered);
    std::cout << "the registered definition, as the scheduler gives it back:\n"
              << Narrow(registered->xml) << "\n";
    std::cout << "actions " << registered->actionCount << ", exec actions with a program: "
              << std::count_if(registered->execActions.begin(), registered->execActions.end(),
                               [](const std::wstring& action) { return action.size() > 2; })
              << ", triggers " << registered->triggers.size() << ", principal user \""
              << Narrow(registered->userId) << "\"\n";
    EXPECT_NE(std::wstring::npos, registered->xml.find(L"<StartWhenAvailable>true</StartWhenAvailable>"));
}

// The action's exact command line, run as the task runs it: the installed client tool's update
// verb, which ends by itself. With nothing to reach (no update server is configured) it says so
// with one of its documented codes.
TEST_F(SetupTask, TheCommandOfTheTaskRunsTheInstalledClientToolAndEnds)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    const std::wstring kept = KeptDefinition();
    const auto program = ElementText(kept, L"Command");
    const auto arguments = ElementText(kept, L"Arguments");
    ASSERT_TRUE(program && arguments) << Narrow(kept);
    ASSERT_EQ(L"update", *arguments);

    const std::wstring commandLine = *program + L" " + *arguments;
    std::cout << "running the task's command: " << Narrow(commandLine) << "\n";
    CapturedProcess process(commandLine);
    ASSERT_TRUE(process.Started());
    const CapturedRun run = process.Wait(kClientWaitMs);
    ASSERT_TRUE(run.finished) << "welko-client update did not end within " << kClientWaitMs << " ms";
    std::cout << "exit code " << run.exitCode << "\n" << run.out << run.err;
    const DWORD documented[] = {0, 15, 16, 17, 18, 19, 20, 21};
    EXPECT_NE(std::end(documented), std::find(std::begin(documented), std::end(documented), run.exitCode))
        << "exit code " << run.exitCode << "\n"
        << run.out << run.err;
}

// The road the task takes, end to end: the task's command on a machine of 6.1.0.120 while nginx
// publishes 6.1.0.129 downloads it through the service, which runs the setup quietly; the machine
// ends on 6.1.0.129 with the check registered again by that setup. (Under Wine the installer runs
// as the console user, not LocalSystem: every process is the same elevated user.)
TEST_F(SetupTask, TheCommandOfTheTaskUpdatesFromAPublishedRelease)
{
    const char* port = getenv("WELKO_NGINX_HTTP_PORT");
    ASSERT_TRUE(port && *port) << "the suite runs beside nginx";
    // The service accepts only a setup whose signature chains to a trusted root.
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    RegistryValueGuard base(HKEY_LOCAL_MACHINE, kSettingsKey, L"UpdateBaseUrl");
    base.SetString(L"http://127.0.0.1:" + Widen(port) + L"/ui/0/");
    const auto program = ElementText(KeptDefinition(), L"Command");
    const auto arguments = ElementText(KeptDefinition(), L"Arguments");
    ASSERT_TRUE(program && arguments);

    CapturedProcess process(*program + L" " + *arguments);
    ASSERT_TRUE(process.Started());
    const CapturedRun run = process.Wait(kClientWaitMs);
    ASSERT_TRUE(run.finished) << "welko-client update did not end within " << kClientWaitMs << " ms";
    EXPECT_EQ(0u, run.exitCode) << run.out << run.err;
    EXPECT_EQ("6.1.0.129", FileVersionOf(WelkoInstalled(L"WelkoPhone.exe"))) << run.out << run.err;
    EXPECT_TRUE(ReadRegisteredTask(kUpdateCheckTask));
    EXPECT_EQ(1u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"ScheduledCheck"));
}

// /NOTASK leaves the check out, removes one an earlier setup registered, and is remembered: the
// service's own later update (a setup run with /QUIET only) does not bring it back.
TEST_F(SetupTask, NoTaskLeavesTheCheckOutAndALaterUpdateKeepsItOut)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S /NOTASK"));
    EXPECT_FALSE(ReadRegisteredTask(kUpdateCheckTask));
    EXPECT_FALSE(FileExists(KeptDefinitionPath()));
    EXPECT_EQ(0u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"ScheduledCheck"));

    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/QUIET"));
    EXPECT_FALSE(ReadRegisteredTask(kUpdateCheckTask)) << "the service's update brought the check back";
    EXPECT_EQ(0u, CountOfCheckTasks());

    // Over an installation that has the check.
    ASSERT_TRUE(ResetToNothingInstalled());
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    ASSERT_TRUE(ReadRegisteredTask(kUpdateCheckTask));
    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S /NOTASK"));
    EXPECT_FALSE(ReadRegisteredTask(kUpdateCheckTask));
    EXPECT_EQ("6.1.0.129", FileVersionOf(WelkoInstalled(L"WelkoPhone.exe")));
}

// An upgrade registers the check again over whatever stands under its name (here a definition
// changed by hand), and leaves one.
TEST_F(SetupTask, AnUpgradeReplacesTheCheckAndLeavesOne)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    const std::wstring stale =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
        L"<RegistrationInfo><Description>changed by hand</Description></RegistrationInfo>"
        L"<Settings><StartWhenAvailable>false</StartWhenAvailable>"
        L"<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries></Settings>"
        L"<Actions><Exec><Command>C:\\elsewhere\\welko-client.exe</Command></Exec></Actions></Task>";
    ASSERT_EQ(S_OK, RegisterTaskXml(kUpdateCheckTask, stale));
    ASSERT_EQ(L"changed by hand", ReadRegisteredTask(kUpdateCheckTask)->description);

    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    ExpectTheDailyCheck();
    EXPECT_EQ(1u, CountOfCheckTasks());
    // The same setup again, as a repair: still one.
    EXPECT_EQ(kExitDone, RunSetup(Setup129(), L"/S"));
    EXPECT_EQ(1u, CountOfCheckTasks());
}

// The uninstaller removes the check, its definition and the remembered choice; a later install
// registers it again.
TEST_F(SetupTask, TheUninstallerRemovesTheCheck)
{
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    ASSERT_TRUE(ReadRegisteredTask(kUpdateCheckTask));
    RunUninstall();
    EXPECT_FALSE(ReadRegisteredTask(kUpdateCheckTask));
    EXPECT_EQ(0u, CountOfCheckTasks());
    EXPECT_FALSE(FileExists(KeptDefinitionPath()));
    EXPECT_FALSE(ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"ScheduledCheck"));

    ASSERT_TRUE(ResetToNothingInstalled());
    ASSERT_EQ(kExitDone, RunSetup(Setup120(), L"/S /NOTASK"));
    RunUninstall();
    ASSERT_TRUE(ResetToNothingInstalled());
    EXPECT_EQ(kExitDone, RunSetup(Setup120(), L"/S"));
    EXPECT_TRUE(ReadRegisteredTask(kUpdateCheckTask)) << "a /NOTASK of an uninstalled installation was kept";
}

}  // namespace
