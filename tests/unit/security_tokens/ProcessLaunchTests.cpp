// Starting the installer: the launch token, the command line, the log lines and the two routes,
// with real child processes (a stand-in installer that reports its command line and token), and
// the process and path lookups the LocalSystem route stands on. Wine starts processes, restricts
// tokens and lists processes for real; the stand-in supplies only what it cannot show, as each
// case says.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "TokensTestSupport.h"
#include "security/AccessTokens.h"
#include "security/ProcessLaunch.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Narrow;
using TokensTest::Facts;
using TokensTest::FakeSecurityFacts;
using TokensTest::LingeringProcess;
using TokensTest::LogMark;
using TokensTest::StagedProgram;
using TokensTest::Values;

constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
constexpr DWORD kReportMs = 20000;

// What a token keeps of the privileges Wine gives its user: the two the list leaves alone.
const std::vector<std::wstring> kKeptPrivileges = {L"SeChangeNotifyPrivilege", L"SeShutdownPrivilege"};

std::vector<std::wstring> Sorted(std::vector<std::wstring> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

std::vector<DWORD> Sorted(std::vector<DWORD> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

bool Contains(const std::vector<DWORD>& values, DWORD value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring UserName()
{
    wchar_t name[256];
    DWORD chars = 256;
    return ::GetUserNameW(name, &chars) ? name : L"(no user name)";
}

std::vector<std::wstring> LaunchLines(const LogMark& mark)
{
    std::vector<std::wstring> lines;
    for (const std::wstring& line : mark.Texts())
        if (line.rfind(L"CreateElevatedProcessAs", 0) == 0) lines.push_back(line);
    return lines;
}

ATL::CAccessToken ProcessToken()
{
    ATL::CAccessToken token;
    EXPECT_TRUE(token.GetProcessToken(TOKEN_ALL_ACCESS)) << ::GetLastError();
    return token;
}

std::wstring DeviceOf(const wchar_t* drive)
{
    wchar_t device[260] = L"";
    EXPECT_NE(0u, ::QueryDosDeviceW(drive, device, 260)) << Narrow(drive);
    return device;
}

// A drive letter defined for the test's lifetime and removed after it.
class TemporaryDrive {
public:
    explicit TemporaryDrive(const std::wstring& device)
    {
        const DWORD used = ::GetLogicalDrives();
        for (wchar_t letter = L'Q'; letter <= L'Y' && m_name.empty(); ++letter)
            if (!(used & (1u << (letter - L'A')))) m_name = std::wstring(1, letter) + L":";
        m_device = device;
        m_defined =
            !m_name.empty() && ::DefineDosDeviceW(DDD_RAW_TARGET_PATH, m_name.c_str(), device.c_str());
    }
    ~TemporaryDrive()
    {
        if (m_defined)
            ::DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                               m_name.c_str(), m_device.c_str());
    }
    bool Defined() const { return m_defined; }
    const std::wstring& Name() const { return m_name; }

private:
    std::wstring m_name;
    std::wstring m_device;
    bool m_defined = false;
};

// For real, against the drives of the prefix (C: and Z:).
TEST(DevicePaths, ADevicePathBecomesAPathOnItsDrive)
{
    const std::wstring c = DeviceOf(L"C:");
    const std::wstring z = DeviceOf(L"Z:");
    struct Case {
        const char* why;
        std::wstring devicePath;
        bool found;
        std::wstring drivePath;
    };
    const Case cases[] = {
        {"a file on C:", c + L"\\windows\\system32\\winlogon.exe", true,
         L"C:\\windows\\system32\\winlogon.exe"},
        {"a file on Z:", z + L"\\tmp\\installer.exe", true, L"Z:\\tmp\\installer.exe"},
        {"the device named in other case", Lower(c) + L"\\x.exe", true, L"C:\\x.exe"},
        {"the device itself", c, true, L"C:"},
        {"a volume without a drive letter", L"\\Device\\HarddiskVolume77\\Welko\\winlogon.exe", false, L""},
        {"a name that only starts like a drive's device", c + L"7\\x.exe", false, L""},
        {"not a device path", L"C:\\windows\\x.exe", false, L""},
        {"empty", L"", false, L""},
    };
    for (const Case& c : cases) {
        std::wstring result = L"left over";
        ::SetLastError(0);
        EXPECT_EQ(c.found, DevicePathToDrivePath(c.devicePath.c_str(), result)) << c.why;
        EXPECT_EQ(Narrow(c.drivePath), Narrow(result)) << c.why;
        if (!c.found) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DRIVE), ::GetLastError()) << c.why;
        }
    }
}

// For real, with a drive letter defined for a device whose name begins with C:'s device name
// (\Device\HarddiskVolume1 and \Device\HarddiskVolume10): a path on the second must not be taken
// for one on the first, which comes earlier in the drive list.
TEST(DevicePaths, ADeviceNameMatchesOnlyUpToAPathSeparator)
{
    const std::wstring c = DeviceOf(L"C:");
    TemporaryDrive drive(c + L"0");
    ASSERT_TRUE(drive.Defined()) << "DefineDosDevice [" << ::GetLastError() << "]";
    std::wstring result;
    ASSERT_TRUE(DevicePathToDrivePath((c + L"0\\data\\installer.exe").c_str(), result));
    EXPECT_EQ(Narrow(drive.Name() + L"\\data\\installer.exe"), Narrow(result));
    ASSERT_TRUE(DevicePathToDrivePath((c + L"\\data\\installer.exe").c_str(), result));
    EXPECT_EQ("C:\\data\\installer.exe", Narrow(result));
}

// For real: this process's own user and image.
TEST(ProcessLookups, UserAndImagePathOfAProcess)
{
    ATL::CSid user;
    ASSERT_TRUE(GetProcessUserSid(::GetCurrentProcessId(), user)) << ::GetLastError();
    EXPECT_EQ(Narrow(TokensTest::ProcessUserSid()), Narrow(user.Sid()));

    wchar_t self[MAX_PATH];
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, self, MAX_PATH));
    std::wstring path;
    ASSERT_TRUE(GetProcessImagePath(::GetCurrentProcessId(), path)) << ::GetLastError();
    EXPECT_EQ(Narrow(Lower(self)), Narrow(Lower(path)));

    // Process ids are multiples of four; this one is never given out.
    const DWORD noProcess = 0x7FFFFFF0;
    EXPECT_FALSE(GetProcessUserSid(noProcess, user));
    EXPECT_FALSE(GetProcessImagePath(noProcess, path));
}

// For real: Wine lists its processes, all of one user, and none of LocalSystem.
TEST(ProcessLookups, FindProcessesOfUsersSelectsByUserAndName)
{
    LingeringProcess first(L"welko-probe.exe");
    LingeringProcess second(L"welko-probe.exe");
    LingeringProcess other(L"other-name.exe");
    ASSERT_TRUE(first.Started() && second.Started() && other.Started());
    ATL::CSid me;
    ASSERT_TRUE(GetProcessUserSid(::GetCurrentProcessId(), me));
    const std::vector<DWORD> probes = Sorted(std::vector<DWORD>{first.Id(), second.Id()});

    std::vector<DWORD> found = {1234};
    ASSERT_TRUE(FindProcessesOfUsers({me}, found, L"WELKO-PROBE.EXE"));
    EXPECT_EQ(probes, Sorted(found)) << "the name is compared ignoring case";

    ASSERT_TRUE(FindProcessesOfUsers({ATL::Sids::Users(), me}, found, L"welko-probe.exe"));
    EXPECT_EQ(probes, Sorted(found)) << "any of several users";

    for (const wchar_t* anyName : {L"", static_cast<const wchar_t*>(nullptr)}) {
        ASSERT_TRUE(FindProcessesOfUsers({me}, found, anyName));
        for (DWORD id : {first.Id(), second.Id(), other.Id(), ::GetCurrentProcessId()})
            EXPECT_TRUE(Contains(found, id)) << "no name: every process of the user, " << id;
    }

    ASSERT_TRUE(FindProcessesOfUsers({ATL::Sids::System()}, found, L""));
    EXPECT_TRUE(found.empty()) << "nothing runs as LocalSystem under Wine";
    ASSERT_TRUE(FindProcessesOfUsers({}, found, L"welko-probe.exe"));
    EXPECT_TRUE(found.empty()) << "no users, no processes";
}

// Through the table, which forwards the enumeration to the OS and looks at the process token
// while it runs.
TEST(ProcessLookups, DebugPrivilegeIsOnForTheEnumerationOnly)
{
    ATL::CAccessToken token = ProcessToken();
    ATL::CSid me;
    ASSERT_TRUE(token.GetUser(&me));
    for (bool enabledBefore : {false, true}) {
        ATL::CTokenPrivileges wanted;
        ASSERT_TRUE(wanted.Add(SE_DEBUG_NAME, enabledBefore));
        ATL::CTokenPrivileges original;
        ASSERT_TRUE(token.EnableDisablePrivileges(wanted, &original));

        FakeSecurityFacts fake(Facts{});
        std::vector<DWORD> found;
        EXPECT_TRUE(FindProcessesOfUsers({me}, found, L""));
        EXPECT_EQ(std::vector<bool>{true}, fake.observed().debugPrivilegeAtEnumeration) << enabledBefore;
        EXPECT_EQ(enabledBefore, TokensTest::PrivilegeEnabled(token.GetHandle(), SE_DEBUG_NAME))
            << "the privilege is put back as it was: " << enabledBefore;
        token.EnableDisablePrivileges(original);
    }
}

// Through the table: every image under Wine lies on a drive with a letter.
TEST(ProcessLookups, AProcessOnAVolumeWithoutADriveLetterIsNeverSelected)
{
    LingeringProcess onDrive(L"winlogon.exe");
    LingeringProcess withoutDrive(L"winlogon.exe");
    ASSERT_TRUE(onDrive.Started() && withoutDrive.Started());
    Facts facts;
    facts.imagesWithoutDrive = {withoutDrive.Id()};
    FakeSecurityFacts fake(facts);
    ATL::CSid me;
    ASSERT_TRUE(GetProcessUserSid(::GetCurrentProcessId(), me));

    std::vector<DWORD> found;
    ASSERT_TRUE(FindProcessesOfUsers({me}, found, L"winlogon.exe"));
    EXPECT_EQ(std::vector<DWORD>{onDrive.Id()}, found);
    ASSERT_TRUE(FindProcessesOfUsers({me}, found, L""));
    EXPECT_TRUE(Contains(found, onDrive.Id()));
    EXPECT_FALSE(Contains(found, withoutDrive.Id())) << "whatever the name asked for";
}

// For real: Wine's token restricted as the launch makes it, and a real child.
TEST(ProcessLaunch, TheInstallerStartsWithItsCommandLineAndWithoutThePrivileges)
{
    struct Case {
        const char* why;
        const wchar_t* parameters;
    };
    const Case cases[] = {
        {"the install request's parameters", L"/LANG=en /QUIET"},
        {"no parameters leave a trailing space", L""},
        {"parameters are passed on as they are", L"/LANG=de /SILENT /D=\"C:\\Program Files\\Welko\""},
    };
    ATL::CAccessToken token = ProcessToken();
    for (const Case& c : cases) {
        StagedProgram installer(L"installer.exe");
        const std::wstring commandLine = L"\"" + installer.Path() + L"\" " + c.parameters;
        LogMark mark;
        ASSERT_TRUE(CreateElevatedProcessAsUser(token, installer.Path().c_str(), c.parameters))
            << c.why << " [" << ::GetLastError() << "]";
        const auto report = installer.WaitForReport(kReportMs);
        ASSERT_TRUE(report) << c.why << ": the installer did not report";

        EXPECT_EQ(std::vector<std::wstring>{commandLine}, Values(*report, L"command")) << c.why;
        EXPECT_EQ(kKeptPrivileges, Sorted(Values(*report, L"privilege"))) << c.why;
        EXPECT_EQ(std::vector<std::wstring>{TokensTest::ProcessUserSid()}, Values(*report, L"user")) << c.why;
        const std::vector<std::wstring> expectedLines = {
            L"CreateElevatedProcessAsUser: user account " + UserName(),
            L"CreateElevatedProcessAsUser: command [" + commandLine + L"]",
            L"CreateElevatedProcessAsUser: CreateProcessAsUser pid=" + Values(*report, L"pid").at(0),
        };
        EXPECT_EQ(expectedLines, LaunchLines(mark)) << c.why;
    }
}

// For real: CreateProcessAsUser fails on a missing file, and its error is what the caller reads.
TEST(ProcessLaunch, AFailedCreationKeepsItsErrorAcrossTheCleanup)
{
    StagedProgram folder(L"placeholder.exe");
    const std::wstring missing = folder.Path() + L".missing.exe";
    ATL::CAccessToken token = ProcessToken();
    LogMark mark;
    ::SetLastError(0);
    EXPECT_FALSE(CreateElevatedProcessAsUser(token, missing.c_str(), L"/QUIET"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    const std::vector<std::wstring> lines = LaunchLines(mark);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(L"CreateElevatedProcessAsUser: failed to CreateProcessAsUser [error=2]", lines[2]);
}

// For real: a token opened without TOKEN_DUPLICATE cannot become a launch token.
TEST(ProcessLaunch, ATokenThatCannotBeCopiedStartsNothing)
{
    ATL::CAccessToken token;
    ASSERT_TRUE(token.GetProcessToken(TOKEN_QUERY));
    StagedProgram installer(L"installer.exe");
    LogMark mark;
    ::SetLastError(0);
    EXPECT_FALSE(CreateElevatedProcessAsUser(token, installer.Path().c_str(), L"/QUIET"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError());
    EXPECT_TRUE(LaunchLines(mark).empty());
}

// Through the table: under Wine the token is always the full half of a split token (elevation type
// full) and setting the integrity level changes nothing; so a standard user, a UAC-filtered
// administrator (whose installer must run with the linked full token) and XP come from the table,
// and the integrity change is seen as asked. The linked token handed out is Wine's token with
// Users deny-only, a mark the installer reports.
TEST(ProcessLaunch, TheLaunchTokenForEachKindOfUser)
{
    struct Case {
        const char* who;
        Facts::Version version;
        DWORD elevationType;
        bool runsWithLinkedToken;
        int elevationReads;
        size_t integrityChanges;
    };
    const Case cases[] = {
        {"a standard user on Windows 7", {kNt, 6, 1}, TokenElevationTypeDefault, false, 1, 1},
        {"a UAC-filtered administrator", {kNt, 6, 1}, TokenElevationTypeLimited, true, 1, 1},
        {"an elevated administrator on Windows 10", {kNt, 10, 0}, TokenElevationTypeFull, false, 1, 1},
        {"Windows XP: no elevation type, no integrity level",
         {kNt, 5, 1},
         TokenElevationTypeLimited,
         false,
         0,
         0},
    };
    ATL::CAccessToken linked = TokensTest::MakeMarkedLinkedToken();
    ATL::CAccessToken token = ProcessToken();
    for (const Case& c : cases) {
        Facts facts;
        facts.version = c.version;
        facts.elevationType = c.elevationType;
        facts.linkedToken = linked.GetHandle();
        FakeSecurityFacts fake(facts);
        StagedProgram installer(L"installer.exe");
        ASSERT_TRUE(CreateElevatedProcessAsUser(token, installer.Path().c_str(), L"/QUIET"))
            << c.who << " [" << ::GetLastError() << "]";
        const auto report = installer.WaitForReport(kReportMs);
        ASSERT_TRUE(report) << c.who << ": the installer did not report";

        const std::vector<std::wstring> mark =
            c.runsWithLinkedToken ? std::vector<std::wstring>{L"S-1-5-32-545"} : std::vector<std::wstring>{};
        EXPECT_EQ(mark, Values(*report, L"denyonly")) << c.who << ": the token it runs with";
        EXPECT_EQ(kKeptPrivileges, Sorted(Values(*report, L"privilege"))) << c.who;
        EXPECT_EQ(c.elevationReads, fake.observed().elevationTypeReads) << c.who;
        ASSERT_EQ(c.integrityChanges, fake.observed().integrityChanges.size()) << c.who;
        for (const auto& change : fake.observed().integrityChanges) {
            EXPECT_EQ("S-1-16-12288", Narrow(change.label)) << c.who;
            EXPECT_EQ(static_cast<DWORD>(SE_GROUP_INTEGRITY), change.attributes) << c.who;
        }
    }
}

// Through the table: none of these steps fails under Wine.
TEST(ProcessLaunch, AFailedTokenStepStartsNothing)
{
    struct Case {
        const char* step;
        std::optional<DWORD> elevationTypeError;
        std::optional<DWORD> linkedTokenError;
        std::optional<DWORD> integrityError;
        DWORD expected;
    };
    const Case cases[] = {
        {"the elevation type", ERROR_INVALID_PARAMETER, {}, {}, ERROR_INVALID_PARAMETER},
        {"the linked token", {}, ERROR_NO_SUCH_LOGON_SESSION, {}, ERROR_NO_SUCH_LOGON_SESSION},
        {"the integrity level", {}, {}, ERROR_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
    };
    ATL::CAccessToken linked = TokensTest::MakeMarkedLinkedToken();
    ATL::CAccessToken token = ProcessToken();
    for (const Case& c : cases) {
        Facts facts;
        facts.version = Facts::Version{kNt, 6, 1};
        facts.elevationType = TokenElevationTypeLimited;
        facts.linkedToken = linked.GetHandle();
        facts.elevationTypeError = c.elevationTypeError;
        facts.linkedTokenError = c.linkedTokenError;
        facts.setTokenInformationError = c.integrityError;
        FakeSecurityFacts fake(facts);
        StagedProgram installer(L"installer.exe");
        LogMark mark;
        ::SetLastError(0);
        EXPECT_FALSE(CreateElevatedProcessAsUser(token, installer.Path().c_str(), L"/QUIET")) << c.step;
        EXPECT_EQ(c.expected, ::GetLastError()) << c.step;
        EXPECT_EQ(std::vector<std::wstring>{L"CreateElevatedProcessAsUser: user account " + UserName()},
                  LaunchLines(mark))
            << c.step << ": no command line, no process";
    }
}

// For real: Wine's console session holds the caller's own user.
TEST(ProcessLaunch, AsConsoleUserStartsTheInstallerAsTheSessionsUser)
{
    StagedProgram installer(L"installer.exe");
    ASSERT_TRUE(TokensTest::LaunchAsConsoleUser(installer.Path().c_str(), L"/LANG=en /QUIET"))
        << ::GetLastError();
    const auto report = installer.WaitForReport(kReportMs);
    ASSERT_TRUE(report);
    EXPECT_EQ(std::vector<std::wstring>{L"\"" + installer.Path() + L"\" /LANG=en /QUIET"},
              Values(*report, L"command"));
    EXPECT_EQ(std::vector<std::wstring>{TokensTest::ProcessUserSid()}, Values(*report, L"user"));
    EXPECT_EQ(kKeptPrivileges, Sorted(Values(*report, L"privilege")));
}

// Through the table: under Wine a session is always attached to the console with a user in it.
TEST(ProcessLaunch, NoConsoleUserStartsNothing)
{
    struct Case {
        const char* why;
        std::optional<DWORD> session;
        std::optional<DWORD> queryError;
        DWORD expected;
    };
    const Case cases[] = {
        {"no session attached to the console", 0xFFFFFFFF, {}, ERROR_NO_SUCH_LOGON_SESSION},
        {"nobody logged on at the console", {}, ERROR_NO_TOKEN, ERROR_NO_TOKEN},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.consoleSession = c.session;
        facts.queryUserTokenError = c.queryError;
        FakeSecurityFacts fake(facts);
        StagedProgram installer(L"installer.exe");
        LogMark mark;
        ::SetLastError(0);
        EXPECT_FALSE(TokensTest::LaunchAsConsoleUser(installer.Path().c_str(), L"/QUIET")) << c.why;
        EXPECT_EQ(c.expected, ::GetLastError()) << c.why;
        EXPECT_TRUE(LaunchLines(mark).empty()) << c.why;
    }
}

// Stand-ins named winlogon.exe in the order the OS lists them, each marking its own token with an
// enabled privilege.
struct Winlogons {
    Winlogons()
        : a(L"winlogon.exe", L"--enable=SeBackupPrivilege"),
          b(L"winlogon.exe", L"--enable=SeRestorePrivilege"),
          c(L"winlogon.exe", L"--enable=SeSystemtimePrivilege")
    {
        std::vector<std::pair<size_t, std::pair<DWORD, const wchar_t*>>> listed;
        DWORD ids[1024];
        DWORD bytes = 0;
        ::EnumProcesses(ids, sizeof(ids), &bytes);
        const std::vector<DWORD> all(ids, ids + bytes / sizeof(DWORD));
        for (const LingeringProcess* p : {&a, &b, &c}) {
            const size_t position = std::find(all.begin(), all.end(), p->Id()) - all.begin();
            const wchar_t* mark = p == &a   ? L"SeBackupPrivilege"
                                  : p == &b ? L"SeRestorePrivilege"
                                            : L"SeSystemtimePrivilege";
            listed.push_back({position, {p->Id(), mark}});
            tokenIds.insert(p->TokenId());
        }
        std::sort(listed.begin(), listed.end());
        for (const auto& entry : listed) order.push_back(entry.second);
    }
    bool Started() const { return a.Started() && b.Started() && c.Started() && order.size() == 3; }

    LingeringProcess a, b, c;
    // Process id and mark, in the order of the process list.
    std::vector<std::pair<DWORD, const wchar_t*>> order;
    std::set<DWORD> tokenIds;
};

// Through the table: Wine has no winlogon and no LocalSystem token, and every process is in one
// session. The stand-ins' own tokens are LocalSystem's as the table tells it; their sessions come
// from the table, one of them unreadable.
TEST(LocalSystemRoute, TheTokenComesFromTheWinlogonOfTheSession)
{
    Winlogons winlogons;
    ASSERT_TRUE(winlogons.Started());
    LingeringProcess notSystem(L"winlogon.exe");  // the user's own, never asked about
    LingeringProcess otherName(L"welko-probe.exe");
    ASSERT_TRUE(notSystem.Started() && otherName.Started());
    const auto& w = winlogons.order;

    struct Case {
        const char* why;
        std::optional<DWORD> sessions[3];  // nullopt: cannot be read
        bool found;
        size_t chosen;  // into order, when found
        size_t asked;   // how many sessions were asked for
        DWORD error;    // when not found
    };
    const Case cases[] = {
        {"the second in the list is in the session", {2, 1, std::nullopt}, true, 1, 2, 0},
        {"an unreadable session before the right one ends the search",
         {2, std::nullopt, 1},
         false,
         0,
         2,
         ERROR_ACCESS_DENIED},
        {"the first of two in the session wins", {1, 1, 2}, true, 0, 1, 0},
        {"none in the session", {2, 3, 2}, false, 0, 3, ERROR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.systemTokenIds = winlogons.tokenIds;
        facts.systemTokenIds.insert(otherName.TokenId());
        for (size_t i = 0; i < 3; ++i) facts.sessions[w[i].first] = c.sessions[i];
        FakeSecurityFacts fake(facts);

        ATL::CAccessToken token;
        ::SetLastError(0);
        ASSERT_EQ(c.found, GetLocalSystemTokenInSession(token, 1))
            << c.why << " [" << ::GetLastError() << "]";
        std::vector<DWORD> asked;
        for (size_t i = 0; i < c.asked; ++i) asked.push_back(w[i].first);
        EXPECT_EQ(asked, fake.observed().sessionQueries) << c.why << ": the sessions asked, in list order";
        if (!c.found) {
            EXPECT_EQ(c.error, ::GetLastError()) << c.why;
            EXPECT_EQ(nullptr, token.GetHandle()) << c.why;
            continue;
        }
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(i == c.chosen, TokensTest::PrivilegeEnabled(token.GetHandle(), w[i].second))
                << c.why << ": the mark of " << Narrow(w[i].second);
        TOKEN_TYPE type = TokenImpersonation;
        DWORD bytes = 0;
        ASSERT_TRUE(::GetTokenInformation(token.GetHandle(), TokenType, &type, sizeof(type), &bytes));
        EXPECT_EQ(TokenPrimary, type) << c.why;
    }
}

// Through the table, as above; here every token is LocalSystem's as the table tells it, so the
// launch sees LocalSystem's account. The installer itself reads Wine's one user.
TEST(LocalSystemRoute, TheInstallerStartsWithTheWinlogonsToken)
{
    LingeringProcess winlogon(L"winlogon.exe", L"--enable=SeBackupPrivilege");
    ASSERT_TRUE(winlogon.Started());
    Facts facts;
    facts.everyTokenIsSystem = true;
    facts.consoleSession = 3;
    facts.sessions[winlogon.Id()] = 3;
    FakeSecurityFacts fake(facts);

    StagedProgram installer(L"installer.exe");
    LogMark mark;
    ASSERT_TRUE(CreateElevatedProcessAsLocalSystemUser(installer.Path().c_str(), L"/LANG=en /QUIET"))
        << ::GetLastError();
    const auto report = installer.WaitForReport(kReportMs);
    ASSERT_TRUE(report);
    const std::wstring commandLine = L"\"" + installer.Path() + L"\" /LANG=en /QUIET";
    EXPECT_EQ(std::vector<std::wstring>{commandLine}, Values(*report, L"command"));
    EXPECT_EQ(kKeptPrivileges, Sorted(Values(*report, L"privilege")))
        << "the winlogon's enabled SeBackupPrivilege is deleted like the rest";
    ASSERT_EQ(1u, fake.observed().integrityChanges.size());
    EXPECT_EQ("S-1-16-12288", Narrow(fake.observed().integrityChanges[0].label)) << "System lowered to High";
    const std::vector<std::wstring> expectedLines = {
        L"CreateElevatedProcessAsLocalSystemUser: ActiveConsoleSessionId=3]",
        L"CreateElevatedProcessAsUser: user account SYSTEM",
        L"CreateElevatedProcessAsUser: command [" + commandLine + L"]",
        L"CreateElevatedProcessAsUser: CreateProcessAsUser pid=" + Values(*report, L"pid").at(0),
    };
    EXPECT_EQ(expectedLines, LaunchLines(mark));
}

// Through the table, as above.
TEST(LocalSystemRoute, NothingStartsWithoutALocalSystemToken)
{
    LingeringProcess winlogon(L"winlogon.exe");
    ASSERT_TRUE(winlogon.Started());
    struct Case {
        const char* why;
        bool copyIsSystem;  // else only the winlogon's own token is LocalSystem's
        DWORD winlogonSession;
        std::optional<DWORD> console;
        DWORD error;
        size_t lines;  // the session line comes before the search
    };
    const Case cases[] = {
        {"the copied token is not LocalSystem's", false, 1, 1, ERROR_ACCESS_DENIED, 1},
        {"no winlogon in the console session", true, 2, 1, ERROR_NOT_FOUND, 1},
        {"no session attached to the console", true, 1, 0xFFFFFFFF, ERROR_NO_SUCH_LOGON_SESSION, 0},
    };
    for (const Case& c : cases) {
        Facts facts;
        facts.everyTokenIsSystem = c.copyIsSystem;
        facts.systemTokenIds = {winlogon.TokenId()};
        facts.sessions[winlogon.Id()] = c.winlogonSession;
        facts.consoleSession = c.console;
        FakeSecurityFacts fake(facts);
        StagedProgram installer(L"installer.exe");
        LogMark mark;
        ::SetLastError(0);
        EXPECT_FALSE(CreateElevatedProcessAsLocalSystemUser(installer.Path().c_str(), L"/QUIET")) << c.why;
        EXPECT_EQ(c.error, ::GetLastError()) << c.why;
        EXPECT_EQ(c.lines, LaunchLines(mark).size()) << c.why << ": nothing started";
    }
}

// The environment the LocalSystem route hands its installer: only TEMP and TMP, in any letter
// case, take the folder; every variable whose name merely begins like them keeps its value, and
// the order of the block stays. Blocks are written with '|' for each entry's NUL.
TEST(InstallerEnvironment, OnlyTempAndTmpAreReplaced)
{
    struct Case {
        const char* why;
        const wchar_t* block;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"both replaced where they stand", L"A=1|TEMP=C:\\Windows\\Temp|TMP=C:\\Windows\\Temp|Z=2|",
         L"A=1|TEMP=F|TMP=F|Z=2|"},
        {"any letter case", L"Temp=x|tmp=y|", L"TEMP=F|TMP=F|"},
        {"names that only begin like them are kept",
         L"TEMPLATE=t|TEMP=x|TMPDIR=/tmp|TMP=y|TEMP_DIR=d|TMP2=2|",
         L"TEMPLATE=t|TEMP=F|TMPDIR=/tmp|TMP=F|TEMP_DIR=d|TMP2=2|"},
        {"names that end like them are kept", L"MYTEMP=m|XTMP=x|", L"MYTEMP=m|XTMP=x|TEMP=F|TMP=F|"},
        {"a value that names them is kept", L"PATH=TEMP=1;TMP|", L"PATH=TEMP=1;TMP|TEMP=F|TMP=F|"},
        {"missing ones are added at the end", L"A=1|", L"A=1|TEMP=F|TMP=F|"},
        {"an empty value is replaced", L"TEMP=|TMP=|", L"TEMP=F|TMP=F|"},
        {"a second entry of one name goes", L"TEMP=x|Temp=y|B=1|", L"TEMP=F|B=1|TMP=F|"},
        {"the hidden drive entries stay", L"=C:=C:\\|=ExitCode=0|TMP=y|",
         L"=C:=C:\\|=ExitCode=0|TMP=F|TEMP=F|"},
        {"an empty block", L"", L"TEMP=F|TMP=F|"},
    };
    const auto toBlock = [](const std::wstring& text) {
        std::vector<wchar_t> block(text.begin(), text.end());
        std::replace(block.begin(), block.end(), L'|', L'\0');
        block.push_back(L'\0');
        return block;
    };
    for (const Case& c : cases) {
        const std::vector<wchar_t> block = toBlock(c.block);
        const std::vector<wchar_t> result = EnvironmentWithTempFolder(block.data(), L"F");
        std::wstring text(result.begin(), result.end());
        std::replace(text.begin(), text.end(), L'\0', L'|');
        // The block ends with one more NUL than its last entry.
        EXPECT_EQ(std::wstring(c.expected) + L"|", text) << c.why;
    }
}

}  // namespace
