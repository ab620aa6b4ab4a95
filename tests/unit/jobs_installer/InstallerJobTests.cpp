// The installer job made in this process: every check of a run in its order, the two launch
// routes, the delayed deletion, and the job's own members. The signature checks, the file system,
// the real launch on this desktop and MoveFileExW are Wine's own; only the cases Wine cannot
// produce (nobody at the console, a console user who is no administrator and so the LocalSystem
// route, a failing administrator test or process creation) go through the job's launch table.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "jobs/InstallerLaunchApi.h"
#include "jobs/DownloadFolder.h"
#include "jobs/InstallerClaim.h"
#include "jobs/InstallerLeftovers.h"
#include "jobs/LastInstallRecord.h"
#include "jobs/LaunchInstallerJob.h"
#include "security/ProcessLaunch.h"
#include "platform/atl/CAccessToken.h"
#include "platform/atl/CComObject.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/EventLogRecorder.h"
#include "support/InstallTestSupport.h"
#include "support/ScopedOverride.h"
#include "support/SecurityFixtures.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

using InstallTest::LogMark;
using TestSupport::EventLogRecorder;

namespace {

constexpr HRESULT kInvalidSignature = static_cast<HRESULT>(0x80040200);
constexpr HRESULT kInvalidVersion = static_cast<HRESULT>(0x80040201);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

// What the launch table's stand-ins answer, and what they were asked.
struct LaunchDouble {
    bool consoleToken = true;
    DWORD consoleTokenError = 0;
    HRESULT adminResult = S_OK;
    bool admin = true;
    bool routeResult = true;
    DWORD routeError = 0;
    HANDLE entered = nullptr;  // set when the run asks for the console token
    HANDLE gate = nullptr;     // the run waits for it (bounded) before answering
    std::mutex mutex;
    std::vector<std::wstring> calls;
    std::vector<HANDLE> consoleTokens;  // what the console-token fetch handed out, in order
    std::vector<HANDLE> testedTokens;   // what the administrator test was given
    std::vector<HANDLE> launchTokens;   // what the console user's route was given
    std::vector<std::wstring> tempFolders;
    std::vector<bool> tempFolderMade;  // the folder stood when the route was called
    HANDLE installer = nullptr;        // handed out as the started process: "runs" until it is signalled
};
LaunchDouble* g_double = nullptr;

// A double that holds the run at the launch: the run signals as it asks for the console user's
// token, then waits (bounded) until Release.
struct HeldLaunch : LaunchDouble {
    HeldLaunch()
    {
        entered = m_entered.Get();
        gate = m_gate.Get();
    }
    // The worker's first step reaches into this apartment: the wait delivers its calls.
    bool WaitUntilEntered() const
    {
        return TestSupport::PumpUntil([&] { return ::WaitForSingleObject(entered, 0) == WAIT_OBJECT_0; },
                                      20000);
    }
    void Release() const { ::SetEvent(gate); }

private:
    System::ScopedHandle m_entered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    System::ScopedHandle m_gate{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

bool DoubleConsoleToken(ATL::CAccessToken& token)
{
    if (g_double->entered) ::SetEvent(g_double->entered);
    if (g_double->gate) ::WaitForSingleObject(g_double->gate, 10000);
    if (g_double->consoleToken) {
        // A real token each time: every fetch is told apart by its handle.
        if (!token.GetProcessToken(TOKEN_ALL_ACCESS)) return false;
        std::lock_guard<std::mutex> lock(g_double->mutex);
        g_double->consoleTokens.push_back(token.GetHandle());
    }
    ::SetLastError(g_double->consoleTokenError);
    return g_double->consoleToken;
}

HRESULT DoubleIsAdministrator(const ATL::CAccessToken& token, bool* admin)
{
    {
        std::lock_guard<std::mutex> lock(g_double->mutex);
        g_double->testedTokens.push_back(token.GetHandle());
    }
    if (SUCCEEDED(g_double->adminResult)) *admin = g_double->admin;
    return g_double->adminResult;
}

bool Route(const wchar_t* route, const wchar_t* path, const wchar_t* parameters)
{
    {
        std::lock_guard<std::mutex> lock(g_double->mutex);
        g_double->calls.push_back(std::wstring(route) + L"|" + path + L"|" + parameters);
    }
    ::SetLastError(g_double->routeError);
    return g_double->routeResult;
}

bool DoubleAsConsoleUser(const ATL::CAccessToken& token, const wchar_t* path, const wchar_t* parameters,
                         System::ScopedHandle* process)
{
    {
        std::lock_guard<std::mutex> lock(g_double->mutex);
        g_double->launchTokens.push_back(token.GetHandle());
    }
    HANDLE copy = nullptr;
    if (g_double->installer && process &&
        ::DuplicateHandle(::GetCurrentProcess(), g_double->installer, ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS))
        process->Reset(copy);
    return Route(L"console", path, parameters);
}

bool DoubleAsLocalSystem(const wchar_t* path, const wchar_t* parameters, const wchar_t* tempFolder,
                         System::ScopedHandle* process)
{
    {
        std::lock_guard<std::mutex> lock(g_double->mutex);
        g_double->tempFolders.push_back(tempFolder ? tempFolder : L"(null)");
        const DWORD attributes = tempFolder ? ::GetFileAttributesW(tempFolder) : INVALID_FILE_ATTRIBUTES;
        g_double->tempFolderMade.push_back(attributes != INVALID_FILE_ATTRIBUTES &&
                                           (attributes & FILE_ATTRIBUTE_DIRECTORY));
    }
    HANDLE copy = nullptr;
    if (g_double->installer && process && g_double->routeResult &&
        ::DuplicateHandle(::GetCurrentProcess(), g_double->installer, ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS))
        process->Reset(copy);
    return Route(L"system", path, parameters);
}

std::wstring Hex(HRESULT hr)
{
    wchar_t text[16];
    _snwprintf(text, 16, L"0x%x", static_cast<unsigned>(hr));
    text[15] = L'\0';
    return text;
}

class InstallerJob : public TestSupport::ApartmentTest {
protected:
    static void SetUpTestSuite()
    {
        s_root = new InstallTest::TrustedTestRoot(InstallTest::SignedFile(L"root.cer"));
        ASSERT_TRUE(s_root->Installed()) << "the build makes tests/fixtures/test-installer/signed/root.cer";
    }
    static void TearDownTestSuite()
    {
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override
    {
        ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        // The module reports the job's events: it must be this process's.
        m_locksBefore = _AtlModule.GetLockCount();
        ASSERT_EQ(S_OK, ATL::CComObject<CLaunchInstallerJob>::CreateInstance(&m_job));
        m_job->AddRef();
    }
    void TearDown() override
    {
        m_launch.Restore();
        g_double = nullptr;
        m_job->Release();
        // A started installer outlives its run and holds the machine's one place until it ends.
        EXPECT_TRUE(TestSupport::PumpUntil([] { return !Jobs::IsInstallerBusy(); }, 20000))
            << "an installer this test started never ended";
        TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == m_locksBefore; }, 5000);
        EXPECT_EQ(m_locksBefore, _AtlModule.GetLockCount()) << "a finished run lets go of its job";
        // Best effort: an installer that still runs keeps its file.
        for (const std::wstring& copy : m_copies) {
            ::DeleteFileW(copy.c_str());
            ::DeleteFileW((copy + L".received.txt").c_str());
        }
        ApartmentTest::TearDown();
    }

    void UseDouble(LaunchDouble& launch)
    {
        g_double = &launch;
        InstallerLaunchCalls() = {DoubleConsoleToken, DoubleIsAdministrator, DoubleAsConsoleUser,
                                  DoubleAsLocalSystem};
    }

    // A copy of a signed test file, under a name of its own, in the service's own download folder,
    // where a real run finds its installer: only a file there is scheduled for deletion at the next
    // start of the prefix (never the build's own), and a marked file stays marked.
    std::wstring Copy(const wchar_t* name)
    {
        if (m_downloadFolder.empty()) {
            wchar_t temp[MAX_PATH];
            EXPECT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
            EXPECT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp, m_downloadFolder));
        }
        wchar_t target[MAX_PATH] = {};
        EXPECT_NE(0u, ::GetTempFileNameW(m_downloadFolder.c_str(), L"TST", 0, target)) << ::GetLastError();
        m_copies.push_back(target);
        EXPECT_TRUE(::CopyFileW(InstallTest::SignedFile(name).c_str(), target, FALSE)) << name;
        return target;
    }

    void Set(const std::wstring* file, const std::wstring& parameters)
    {
        if (file) {
            ATL::CComBSTR value(file->c_str());
            ASSERT_EQ(S_OK, m_job->put_FileName(value));
        }
        ATL::CComBSTR value(parameters.c_str());
        ASSERT_EQ(S_OK, m_job->put_Parameters(value));
    }

    // Starts the job on a copy of the maker's test installer, with launch as its double, and waits
    // (bounded) until the run is held at the launch; *path names the copy.
    void StartHeldAtTheLaunch(HeldLaunch& launch, std::wstring* path)
    {
        UseDouble(launch);
        *path = Copy(L"welko-test-installer.exe");
        Set(path, L"/LANG=en /QUIET");
        ASSERT_EQ(S_OK, m_job->Start());
        ASSERT_TRUE(launch.WaitUntilEntered()) << "the run never reached the launch";
    }

    // Waits (bounded) until the mark has seen one clean exit of the job's worker.
    static bool WaitForCleanExit(const LogMark& mark)
    {
        return TestSupport::PumpUntil(
            [&] { return mark.Count(L"InstallerJob: worker thread exit [0x0]") == 1; }, 20000);
    }

    // Starts the job and waits (bounded) for its worker's exit line; the run's HRESULT.
    HRESULT RunToEnd(const LogMark& mark)
    {
        EXPECT_EQ(S_OK, m_job->Start());
        HRESULT result = E_UNEXPECTED;
        const bool ended = TestSupport::PumpUntil(
            [&] {
                for (const auto& line : mark.NewLines()) {
                    unsigned value = 0;
                    if (swscanf(line.c_str(), L"InstallerJob: worker thread exit [0x%x]", &value) == 1) {
                        result = static_cast<HRESULT>(value);
                        return true;
                    }
                }
                return false;
            },
            20000);
        EXPECT_TRUE(ended) << "the worker did not end within 20 s";
        return result;
    }

    EnumJobState State()
    {
        EnumJobState state = JobState_Running;
        EXPECT_EQ(S_OK, m_job->get_State(&state));
        return state;
    }

    static InstallTest::TrustedTestRoot* s_root;
    TestSupport::ScratchFolder m_scratch;
    std::wstring m_downloadFolder;
    std::vector<std::wstring> m_copies;
    ATL::CComObject<CLaunchInstallerJob>* m_job = nullptr;
    LONG m_locksBefore = 0;
    TestSupport::ScopedOverride<InstallerLaunchApi> m_launch{InstallerLaunchCalls()};
};

InstallTest::TrustedTestRoot* InstallerJob::s_root = nullptr;

// Every check before the launch, in order, as Wine really answers them. Each row fails the run
// before anything is started, ends the job in JobState_Error and leaves the file where it is.
TEST_F(InstallerJob, ChecksBeforeTheLaunchRefuseWhatTheyMust)
{
    struct Row {
        const char* why;
        const wchar_t* fixture;  // copied into the scratch folder; null: see path
        int pathLength;          // > 0: a path of that many characters that does not exist
        int parameterLength;     // > 0: parameters of that many characters
        bool setFileName;
        HRESULT result;
        const wchar_t* line;  // %s: the path; null: no line beyond the file/params line
        bool event200;
    };
    const Row kRows[] = {
        {"FileName never set", nullptr, 0, 0, false, E_INVALIDARG, nullptr, false},
        {"a path of 261 characters", nullptr, 261, 0, true, E_INVALIDARG, nullptr, false},
        {"a path of exactly 260 characters passes the length check", nullptr, 260, 0, true, kFileNotFound,
         L"InstallerJob: [%s] not found [0x80070002]", false},
        {"parameters of 261 characters", L"welko-test-installer.exe", 0, 261, true, E_INVALIDARG, nullptr,
         false},
        {"a missing file", nullptr, 40, 0, true, kFileNotFound, L"InstallerJob: [%s] not found [0x80070002]",
         false},
        {"an unsigned file", L"unsigned.exe", 0, 0, true, kInvalidSignature,
         L"InstallerJob: [%s] is not signed.", true},
        {"a file changed after signing", L"tampered.exe", 0, 0, true, kInvalidSignature,
         L"InstallerJob: [%s] is not signed.", true},
        {"a file validly signed by another publisher", L"other-publisher.exe", 0, 0, true, kInvalidSignature,
         L"InstallerJob: [%s] has invalid signature.", true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        std::wstring path;
        if (row.fixture) {
            path = Copy(row.fixture);
        } else if (row.pathLength > 0) {
            path = m_scratch.Path() + L"\\";
            path += std::wstring(static_cast<size_t>(row.pathLength) - path.size(), L'a');
            ASSERT_EQ(static_cast<size_t>(row.pathLength), path.size());
        }
        const std::wstring parameters(static_cast<size_t>(row.parameterLength), L'p');
        if (row.setFileName) Set(&path, parameters);

        EventLogRecorder events;
        const LogMark mark;
        EXPECT_EQ(Hex(row.result), Hex(RunToEnd(mark))) << mark.Dump();
        EXPECT_EQ(JobState_Error, State());

        EXPECT_EQ(1u, mark.Count(L"InstallerJob: file=" + path + L" params=" + parameters));
        size_t ownLines = 0;
        for (const auto& line : mark.NewLines()) {
            if (line.rfind(L"InstallerJob: ", 0) == 0 && line.find(L"worker thread") == std::wstring::npos &&
                line != L"InstallerJob: Start" && line.find(L"InstallerJob: file=") != 0 &&
                line.find(L"InstallerJob: deleted ") != 0)
                ++ownLines;
        }
        // A refused file is of no further use (its download was taken for the run) and nothing
        // holds it: it is deleted at once, not left for a restart.
        if (row.fixture) {
            EXPECT_FALSE(TestSupport::FileExists(path)) << "the refused file was left behind";
            EXPECT_EQ(1u, mark.Count(L"InstallerJob: deleted " + path)) << mark.Dump();
        }
        if (row.line) {
            wchar_t expected[512];
            _snwprintf(expected, 512, row.line, path.c_str());
            expected[511] = L'\0';
            EXPECT_EQ(1u, mark.Count(expected)) << mark.Dump();
            EXPECT_EQ(1u, ownLines) << mark.Dump();
        } else {
            EXPECT_EQ(0u, ownLines) << "only the file/params line\n" << mark.Dump();
        }
        const auto reported = events.Events();
        if (row.event200) {
            ASSERT_EQ(1u, reported.size());
            EXPECT_EQ(EVENTLOG_ERROR_TYPE, reported[0].type);
            EXPECT_EQ(2, reported[0].category);
            EXPECT_EQ(200u, reported[0].eventId);
            EXPECT_EQ(std::vector<std::wstring>{path}, reported[0].strings);
        } else {
            EXPECT_TRUE(reported.empty());
        }
        EXPECT_EQ(0u, mark.Count(L"run installer as")) << "nothing is started";
        if (!path.empty()) {
            EXPECT_FALSE(TestSupport::FileExists(path + L".received.txt"));
            EXPECT_FALSE(InstallTest::IsMarkedForDeletionAtRestart(path));
        }
    }
}

// The installer's version comes first, on the held file: against an installed client (a
// maker-signed 6.1.0.129), an older installer is refused whatever its signature, and one without a
// version with the system's reason. What the install request waits for is given as soon as the
// version passes, before the signature checks, or, for a run that ends before, once the attempt is
// recorded and the claim is over, so that the request's caller may try again at once.
TEST_F(InstallerJob, TheVersionIsCheckedBeforeTheSignatureAndItsVerdictGivenAtOnce)
{
    const std::wstring client = Copy(L"welko-test-installer.exe");
    TestSupport::RegistryValueGuard welkoPath(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Phone", L"WelkoPath");
    welkoPath.SetString(client);
    // One byte of the code changed, as tampered.exe is made: the version resource stays readable.
    auto tamperedCopy = [this](const wchar_t* name) {
        const std::wstring path = Copy(name);
        std::vector<BYTE> bytes = TestSupport::ReadFileBytes(path);
        EXPECT_GT(bytes.size(), 0x400u);
        bytes[0x400] ^= 0xFF;
        System::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        EXPECT_TRUE(file && ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                        nullptr));
        return path;
    };
    auto noVersionCopy = [this]() {
        const std::wstring path = Copy(L"unsigned.exe");
        EXPECT_TRUE(::CopyFileW(SecurityTest::Fixture(L"maker-no-version.exe").c_str(), path.c_str(), FALSE));
        return path;
    };
    const std::wstring olderLines[] = {L"Updater: [%s] version is 6.1.0.120",
                                       L"Updater: Welko version is 6.1.0.129",
                                       L"Updater: Welko version is higher."};
    struct Row {
        const char* why;
        std::wstring path;
        HRESULT verdict;
        HRESULT result;
        std::vector<std::wstring> lines;  // in this order; %s: the path
        DWORD eventId;                    // 0: none
        const wchar_t* version;           // in the record
    };
    const Row kRows[] = {
        {"older, signed by the maker",
         Copy(L"welko-test-installer-old.exe"),
         kInvalidVersion,
         kInvalidVersion,
         {olderLines[0], olderLines[1], olderLines[2]},
         201,
         L"6.1.0.120"},
        {"older and changed after signing: the version refuses it first",
         tamperedCopy(L"welko-test-installer-old.exe"),
         kInvalidVersion,
         kInvalidVersion,
         {olderLines[0], olderLines[1], olderLines[2]},
         201,
         L"6.1.0.120"},
        {"no version resource",
         noVersionCopy(),
         static_cast<HRESULT>(0x80070714),
         static_cast<HRESULT>(0x80070714),
         {L"Updater: failed to read file version [0x80070714]"},
         0,
         L""},
        {"as new as the client and changed after signing: the version passes, the signature refuses",
         tamperedCopy(L"welko-test-installer.exe"),
         S_OK,
         kInvalidSignature,
         {L"Updater: [%s] version is 6.1.0.129", L"Updater: Welko version is 6.1.0.129",
          L"InstallerJob: [%s] is not signed."},
         200,
         L"6.1.0.129"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        Set(&row.path, L"/LANG=en /QUIET");
        InstallTest::ClearLastInstall();
        EventLogRecorder events;
        const LogMark mark;
        ASSERT_EQ(S_OK, m_job->Start());
        EXPECT_EQ(Hex(row.verdict), Hex(m_job->WaitForVersionVerdict())) << mark.Dump();
        if (FAILED(row.verdict)) {
            EXPECT_EQ(1u, mark.Count(L"InstallerJob: worker thread exit [" + Hex(row.result) + L"]"))
                << mark.Dump();
            EXPECT_FALSE(Jobs::IsInstallerBusy()) << "the refused run's claim is over";
            EXPECT_EQ(Hex(row.result), Hex(static_cast<HRESULT>(InstallTest::ReadLastInstall().result)));
        }
        ASSERT_TRUE(TestSupport::PumpUntil(
            [&] { return mark.Count(L"InstallerJob: worker thread exit [" + Hex(row.result) + L"]") == 1; },
            20000))
            << mark.Dump();
        EXPECT_EQ(JobState_Error, State());

        const std::vector<std::wstring> lines = mark.NewLines();
        size_t next = 0;
        for (const std::wstring& expected : row.lines) {
            wchar_t text[512];
            _snwprintf(text, 512, expected.c_str(), row.path.c_str());
            text[511] = L'\0';
            size_t at = next;
            while (at < lines.size() && lines[at] != text) ++at;
            EXPECT_LT(at, lines.size()) << TestSupport::Narrow(text) << " not after the lines before it\n"
                                        << mark.Dump();
            next = at + 1;
        }
        EXPECT_EQ(0u, mark.Count(L"has invalid signature")) << mark.Dump();
        const auto reported = events.Events();
        ASSERT_EQ(row.eventId ? 1u : 0u, reported.size());
        if (row.eventId) {
            EXPECT_EQ(row.eventId, reported[0].eventId);
            EXPECT_EQ(EVENTLOG_ERROR_TYPE, reported[0].type);
            EXPECT_EQ(2, reported[0].category);
            EXPECT_EQ(std::vector<std::wstring>{row.path}, reported[0].strings);
        }
        const InstallTest::LastInstall record = InstallTest::ReadLastInstall();
        EXPECT_EQ(row.path, record.file);
        EXPECT_EQ(row.version, record.version);
        EXPECT_EQ(0u, record.processId);
        EXPECT_EQ(0u, mark.Count(L"run installer as")) << "nothing is started";
        EXPECT_FALSE(InstallTest::IsMarkedForDeletionAtRestart(row.path));
    }
}

// The verdict of a version that passes comes while the run goes on: here it is held at the launch.
TEST_F(InstallerJob, AVersionThatPassesIsToldBeforeTheLaunch)
{
    EXPECT_EQ(E_UNEXPECTED, m_job->WaitForVersionVerdict()) << "no run was started";
    HeldLaunch launch;
    std::wstring path;
    const LogMark mark;
    ASSERT_NO_FATAL_FAILURE(StartHeldAtTheLaunch(launch, &path));
    EXPECT_EQ(S_OK, m_job->WaitForVersionVerdict());
    EXPECT_EQ(JobState_Running, State());
    launch.Release();
    ASSERT_TRUE(WaitForCleanExit(mark)) << mark.Dump();
    EXPECT_EQ(S_OK, m_job->WaitForVersionVerdict()) << "the verdict stays the run's";
    EXPECT_EQ(1u, mark.Count(L"Updater: [" + path + L"] version is 6.1.0.129")) << mark.Dump();
}

// The whole road as Wine runs it: the console user (Wine's only user, an elevated administrator)
// gets the installer on this desktop with the exact parameters and a token without the deleted
// privileges; the file is then marked for deletion at the next restart.
TEST_F(InstallerJob, SignedInstallerRunsAsTheConsoleUserAndIsMarkedForDeletion)
{
    const std::wstring path = Copy(L"welko-test-installer.exe");
    Set(&path, L"/LANG=de /SILENT");
    InstallTest::ClearLastInstall();
    // Set in this process, the service's stand-in, only: the installer's block is its user's own.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"WELKO_LAUNCH_MARKER", L"the service's own"));
    const LogMark mark;
    EventLogRecorder events;
    const SYSTEMTIME before = InstallTest::UtcNow();
    const HRESULT result = RunToEnd(mark);
    const SYSTEMTIME after = InstallTest::UtcNow();
    ::SetEnvironmentVariableW(L"WELKO_LAUNCH_MARKER", nullptr);
    EXPECT_EQ(S_OK, result) << mark.Dump();
    EXPECT_EQ(JobState_Finished, State());
    EXPECT_EQ(1u, mark.Count(L"InstallerJob: run installer as CONSOLE user.")) << mark.Dump();
    EXPECT_TRUE(events.Events().empty());
    EXPECT_TRUE(InstallTest::IsMarkedForDeletionAtRestart(path));

    const std::wstring report = path + L".received.txt";
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return TestSupport::FileExists(report); }, 20000))
        << "the installer never wrote what it received";
    const std::vector<BYTE> bytes = TestSupport::ReadFileBytes(report);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(std::string::npos,
              text.find("command line: \"" + TestSupport::Narrow(path) + "\" /LANG=de /SILENT\r\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("deleted privileges still held: (none)")) << text;
    // The launch's own settings: the interactive desktop, a normal priority, a console of its own
    // (CREATE_NEW_CONSOLE: nobody else attached) and an environment made for its user, read as
    // Unicode (a block read as ANSI would not name TEMP at all).
    EXPECT_NE(std::string::npos, text.find("desktop: winsta0\\default\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("priority class: 32\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("console processes: 1\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("WELKO_LAUNCH_MARKER: (unset)\r\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("TEMP: (unset)")) << text;

    // The attempt's record names what was started.
    const InstallTest::LastInstall record = InstallTest::ReadLastInstall();
    EXPECT_TRUE(InstallTest::IsUtcTimeWithin(record.time, before, after)) << TestSupport::Narrow(record.time);
    EXPECT_EQ(path, record.file);
    EXPECT_EQ(L"6.1.0.129", record.version);
    EXPECT_EQ(0u, record.result);
    EXPECT_EQ(1u, mark.Count(L"CreateElevatedProcessAsUser: CreateProcessAsUser pid=" +
                             std::to_wstring(record.processId)))
        << mark.Dump();
}

// The environment of an installer that runs as LocalSystem: TEMP and TMP name the folder the job
// made for it, whatever its user's block said (Wine cannot start one as LocalSystem: this is the
// launch itself with this process's token).
TEST_F(InstallerJob, ATemporaryFolderGivenToTheLaunchReplacesTempAndTmp)
{
    const std::wstring path = m_scratch.File(L"welko-test-installer.exe");
    ASSERT_TRUE(
        ::CopyFileW(InstallTest::SignedFile(L"welko-test-installer.exe").c_str(), path.c_str(), FALSE));
    wchar_t temp[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    std::wstring folder;
    ASSERT_EQ(S_OK, Jobs::MakeInstallerTempFolder(temp, folder));
    ATL::CAccessToken token;
    ASSERT_TRUE(token.GetProcessToken(TOKEN_ALL_ACCESS));
    System::ScopedHandle process;
    ASSERT_TRUE(CreateElevatedProcessAsUser(token, path.c_str(), L"/QUIET", folder.c_str(), &process))
        << ::GetLastError();
    ASSERT_TRUE(process) << "the caller keeps the installer's handle";
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 20000));
    const std::vector<BYTE> bytes = TestSupport::ReadFileBytes(path + L".received.txt");
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(std::string::npos, text.find("TEMP: " + TestSupport::Narrow(folder) + "\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("TMP: " + TestSupport::Narrow(folder) + "\r\n")) << text;
    ::RemoveDirectoryW(folder.c_str());
}

// A file that is not in the service's own download folder is not the service's to delete: the
// installer still runs from it, the run succeeds, and the file is left as it was.
TEST_F(InstallerJob, AnInstallerOutsideTheDownloadFolderIsStartedButNotScheduledForDeletion)
{
    const std::wstring path = m_scratch.File(L"welko-test-installer.exe");
    ASSERT_TRUE(
        ::CopyFileW(InstallTest::SignedFile(L"welko-test-installer.exe").c_str(), path.c_str(), FALSE));
    Set(&path, L"/LANG=en /QUIET");
    const LogMark mark;
    EXPECT_EQ(S_OK, RunToEnd(mark)) << mark.Dump();
    EXPECT_EQ(JobState_Finished, State());
    EXPECT_EQ(1u, mark.Count(L"InstallerJob: file " + path + L" is outside the download folder; left alone"))
        << mark.Dump();
    EXPECT_FALSE(InstallTest::IsMarkedForDeletionAtRestart(path));
    // The installer ran: wait for its report so that it has let go of the scratch folder.
    EXPECT_TRUE(
        TestSupport::PumpUntil([&] { return TestSupport::FileExists(path + L".received.txt"); }, 20000))
        << "the installer never wrote what it received";
}

// Wine cannot produce these: it always has a console user, who is always an elevated
// administrator, and it has no LocalSystem token. The signature checks still run for real.
TEST_F(InstallerJob, LaunchRoutesAndTheirFailuresThroughTheLaunchTable)
{
    const wchar_t* const kQuiet = L"/LANG=en /QUIET";
    struct Row {
        const char* why;
        bool consoleToken;
        DWORD consoleTokenError;
        HRESULT adminResult;
        bool admin;
        bool routeResult;
        DWORD routeError;
        const wchar_t* given;  // the job's Parameters
        HRESULT result;
        const wchar_t* line;    // null: none expected beyond the file/params line
        const wchar_t* route;   // null: no route taken
        const wchar_t* passed;  // the parameters the route was given
        bool markedForDeletion;
    };
    const Row kRows[] = {
        {"nobody at the console, no error left behind", false, 0, S_OK, true, true, 0, kQuiet, E_FAIL,
         L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x80004005]", nullptr, nullptr, false},
        {"nobody logged on at the console session", false, ERROR_NO_TOKEN, S_OK, true, true, 0, kQuiet,
         static_cast<HRESULT>(0x800703f0),
         L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x800703f0]", nullptr, nullptr, false},
        {"the administrator test fails", true, 0, E_ACCESSDENIED, true, true, 0, kQuiet, E_ACCESSDENIED,
         nullptr, nullptr, nullptr, false},
        {"a standard user at the console: the LocalSystem route", true, 0, S_OK, false, true, 0, kQuiet, S_OK,
         L"InstallerJob: run installer as SYSTEM user.", L"system", kQuiet, true},
        {"a standard user asked for UI: LocalSystem shows none", true, 0, S_OK, false, true, 0,
         L"/LANG=en /SILENT", S_OK, L"InstallerJob: as LocalSystem without UI: params=/LANG=en /QUIET",
         L"system", kQuiet, true},
        {"neither switch: LocalSystem still shows no UI", true, 0, S_OK, false, true, 0, L"/LANG=en", S_OK,
         L"InstallerJob: as LocalSystem without UI: params=/LANG=en /QUIET", L"system", kQuiet, true},
        {"an administrator at the console: the console user's route", true, 0, S_OK, true, true, 0, kQuiet,
         S_OK, L"InstallerJob: run installer as CONSOLE user.", L"console", kQuiet, true},
        {"an administrator keeps the UI asked for", true, 0, S_OK, true, true, 0, L"/LANG=en /SILENT", S_OK,
         L"InstallerJob: run installer as CONSOLE user.", L"console", L"/LANG=en /SILENT", true},
        {"the console user's process cannot be made", true, 0, S_OK, true, false, ERROR_ACCESS_DENIED, kQuiet,
         E_ACCESSDENIED, L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x80070005]",
         L"console", kQuiet, false},
        {"the LocalSystem process cannot be made", true, 0, S_OK, false, false, ERROR_PRIVILEGE_NOT_HELD,
         kQuiet, static_cast<HRESULT>(0x80070522),
         L"InstallerJob: failed to CreateElevatedProcessAsLocalSystemUser [0x80070522]", L"system", kQuiet,
         false},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        LaunchDouble launch;
        launch.consoleToken = row.consoleToken;
        launch.consoleTokenError = row.consoleTokenError;
        launch.adminResult = row.adminResult;
        launch.admin = row.admin;
        launch.routeResult = row.routeResult;
        launch.routeError = row.routeError;
        UseDouble(launch);
        // One file per row: a marked file stays marked.
        const std::wstring path = Copy(L"welko-test-installer.exe");
        Set(&path, row.given);
        InstallTest::ClearLastInstall();

        const LogMark mark;
        EXPECT_EQ(Hex(row.result), Hex(RunToEnd(mark))) << mark.Dump();
        EXPECT_EQ(SUCCEEDED(row.result) ? JobState_Finished : JobState_Error, State());
        if (row.line) {
            EXPECT_EQ(1u, mark.Count(row.line)) << mark.Dump();
        } else {
            EXPECT_EQ(0u, mark.Count(L"InstallerJob: run installer as")) << mark.Dump();
            EXPECT_EQ(0u, mark.Count(L"InstallerJob: failed")) << mark.Dump();
        }
        if (row.route && std::wstring(row.given) == row.passed) {
            EXPECT_EQ(0u, mark.Count(L"without UI")) << mark.Dump();
        }
        const std::vector<std::wstring> expectedCalls =
            row.route ? std::vector<std::wstring>{std::wstring(row.route) + L"|" + path + L"|" + row.passed}
                      : std::vector<std::wstring>{};
        EXPECT_EQ(expectedCalls, launch.calls);
        EXPECT_EQ(row.markedForDeletion, InstallTest::IsMarkedForDeletionAtRestart(path));

        // One fetch of the console user's token, and that token is the one tested and launched.
        EXPECT_EQ(row.consoleToken ? 1u : 0u, launch.consoleTokens.size());
        EXPECT_EQ(row.consoleToken ? launch.consoleTokens : std::vector<HANDLE>{}, launch.testedTokens);
        const bool consoleRoute = row.route && std::wstring(row.route) == L"console";
        EXPECT_EQ(consoleRoute ? launch.consoleTokens : std::vector<HANDLE>{}, launch.launchTokens);

        // The LocalSystem route's TEMP and TMP: a fresh folder inside the service's download folder.
        const bool systemRoute = row.route && std::wstring(row.route) == L"system";
        ASSERT_EQ(systemRoute ? 1u : 0u, launch.tempFolders.size());
        if (systemRoute) {
            const std::wstring& folder = launch.tempFolders[0];
            EXPECT_TRUE(launch.tempFolderMade[0])
                << TestSupport::Narrow(folder) << " was not made for the launch";
            EXPECT_EQ(0, _wcsnicmp(folder.c_str(), (m_downloadFolder + L"Temp-").c_str(),
                                   m_downloadFolder.size() + 5))
                << TestSupport::Narrow(folder) << " is not inside " << TestSupport::Narrow(m_downloadFolder);
            // Nothing runs from it (the double hands out no process): it goes with the run.
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(folder.c_str()))
                << TestSupport::Narrow(folder);
        }
        // A file that was never started goes at once; one that was is the restart's.
        EXPECT_EQ(SUCCEEDED(row.result), TestSupport::FileExists(path));

        // The attempt's record: its file, version and result; no process was started by the double.
        const InstallTest::LastInstall record = InstallTest::ReadLastInstall();
        EXPECT_EQ(path, record.file);
        EXPECT_EQ(L"6.1.0.129", record.version);
        EXPECT_EQ(Hex(row.result), Hex(static_cast<HRESULT>(record.result)));
        EXPECT_EQ(0u, record.processId);
        m_launch.Restore();
    }
}

// The LocalSystem route's installer (Wine has none: the double hands out an event as the started
// process): while it runs, its file and the temporary folder made for it, with what it unpacked
// there, stay; once it has ended both go, without anyone asking.
TEST_F(InstallerJob, TheFileAndTemporaryFolderOfAnInstallerGoOnceItHasEnded)
{
    LaunchDouble launch;
    launch.admin = false;
    System::ScopedHandle installer(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    launch.installer = installer.Get();
    UseDouble(launch);
    const std::wstring path = Copy(L"welko-test-installer.exe");
    Set(&path, L"/LANG=en /QUIET");
    InstallTest::ClearLastInstall();
    {
        const LogMark mark;
        ASSERT_EQ(S_OK, RunToEnd(mark)) << mark.Dump();
    }
    ASSERT_EQ(1u, launch.tempFolders.size());
    const std::wstring folder = launch.tempFolders[0];
    EXPECT_EQ(folder, InstallTest::ReadLastInstall().tempFolder) << "the next start must know it";
    // What a setup unpacks: files, a folder of them, one read-only.
    ASSERT_TRUE(::CreateDirectoryW((folder + L"\\nsis").c_str(), nullptr));
    for (const wchar_t* name : {L"\\setup.dll", L"\\nsis\\plugin.dll"}) {
        System::ScopedFileHandle made(::CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made) << ::GetLastError();
    }
    ASSERT_TRUE(::SetFileAttributesW((folder + L"\\setup.dll").c_str(), FILE_ATTRIBUTE_READONLY));
    ::Sleep(300);
    EXPECT_TRUE(TestSupport::FileExists(path)) << "the running installer's file stays";
    EXPECT_TRUE(TestSupport::FileExists(folder + L"\\nsis\\plugin.dll")) << "its folder stays";

    const LogMark ended;
    ::SetEvent(installer.Get());
    // The thread pool's wait sees the end: nobody asks here.
    const bool gone = TestSupport::PumpUntil(
        [&] {
            return !TestSupport::FileExists(path) &&
                   ::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
        },
        10000);
    EXPECT_TRUE(gone) << ended.Dump();
    EXPECT_EQ(1u, ended.Count(L"InstallerJob: deleted " + path)) << ended.Dump();
    EXPECT_EQ(1u, ended.Count(L"InstallerJob: removed " + folder)) << ended.Dump();
    EXPECT_FALSE(Jobs::IsInstallerBusy());
}

// A refused file that someone else holds open cannot be deleted now: it is left for the restart.
TEST_F(InstallerJob, ARefusedFileThatIsHeldGoesAtTheRestart)
{
    const std::wstring path = Copy(L"unsigned.exe");
    Set(&path, L"/LANG=en /QUIET");
    System::ScopedFileHandle holder(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    const LogMark mark;
    EXPECT_EQ(Hex(kInvalidSignature), Hex(RunToEnd(mark))) << mark.Dump();
    EXPECT_TRUE(TestSupport::FileExists(path));
    EXPECT_TRUE(InstallTest::IsMarkedForDeletionAtRestart(path)) << mark.Dump();
    EXPECT_EQ(1u, mark.Count(L"InstallerJob: " + path +
                             L" cannot be deleted now [0x80070020]; it goes at the "
                             L"next restart"))
        << mark.Dump();
}

// At the start of the service, from the record of the last attempt: an installer that outlived the
// service that started it is kept as the running one and cleaned up once it ends; the leftovers of
// one that has ended, or whose process id now names another program, go at once; so do the
// temporary folders of earlier installers.
TEST_F(InstallerJob, TheNextStartCleansUpAfterTheRecordedInstaller)
{
    wchar_t temp[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    const auto makeFolder = [&temp](std::wstring* folder) {
        ASSERT_EQ(S_OK, Jobs::MakeInstallerTempFolder(temp, *folder));
        System::ScopedFileHandle made(::CreateFileW((*folder + L"\\left.tmp").c_str(), GENERIC_WRITE, 0,
                                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made);
    };
    const auto folderExists = [](const std::wstring& folder) {
        return ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
    };

    struct Case {
        const char* what;
        bool running;
        bool otherProgram;  // the recorded id names this test's own process
    };
    const Case cases[] = {
        {"ended while no service ran", false, false},
        {"its process id now names another program", false, true},
        {"still running", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = Copy(L"welko-test-installer.exe");
        std::wstring folder, orphan;
        ASSERT_NO_FATAL_FAILURE(makeFolder(&folder));
        ASSERT_NO_FATAL_FAILURE(makeFolder(&orphan));
        DWORD pid = 0;
        System::ScopedHandle process;
        const std::wstring linger = path + L".linger";
        if (c.running) {
            System::ScopedFileHandle made(::CreateFileW(linger.c_str(), GENERIC_WRITE, 0, nullptr,
                                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(made);
            made.Close();
            std::wstring command = L"\"" + path + L"\" /QUIET";
            STARTUPINFOW startup = {sizeof(startup)};
            PROCESS_INFORMATION created = {};
            ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                         &startup, &created))
                << ::GetLastError();
            process.Reset(created.hProcess);
            ::CloseHandle(created.hThread);
            pid = created.dwProcessId;
        } else if (c.otherProgram) {
            pid = ::GetCurrentProcessId();
        }
        Jobs::RecordInstallAttempt(path, L"6.1.0.129", S_OK, pid, folder);

        const LogMark mark;
        Jobs::CleanUpAfterEarlierInstallers();
        EXPECT_FALSE(folderExists(orphan)) << "an earlier installer's folder stayed\n" << mark.Dump();
        EXPECT_EQ(c.running, TestSupport::FileExists(path)) << mark.Dump();
        EXPECT_EQ(c.running, folderExists(folder)) << mark.Dump();
        EXPECT_EQ(c.running, Jobs::IsInstallerBusy()) << "the running setup holds the one place";
        if (c.running) {
            ::DeleteFileW(linger.c_str());
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 20000));
            EXPECT_TRUE(TestSupport::PumpUntil(
                [&] { return !TestSupport::FileExists(path) && !folderExists(folder); }, 10000))
                << "nothing cleaned up after the setup ended\n"
                << mark.Dump();
            ::DeleteFileW((path + L".received.txt").c_str());
        }
    }
    InstallTest::ClearLastInstall();
}

// Cancel lets go of a run without stopping it; the run reads the strings it was started with,
// whatever is put meanwhile, and still sets its outcome.
TEST_F(InstallerJob, CancelDuringARunAndPutsMeanwhileChangeNothingTheRunReads)
{
    HeldLaunch launch;
    std::wstring path;
    const LogMark mark;
    ASSERT_NO_FATAL_FAILURE(StartHeldAtTheLaunch(launch, &path));
    EXPECT_EQ(JobState_Running, State());
    EXPECT_EQ(kInvalidState, m_job->Start()) << "one run at a time";

    EXPECT_EQ(S_OK, m_job->Cancel());
    EXPECT_EQ(JobState_None, State());
    {
        const LogMark again;
        EXPECT_EQ(kInvalidState, m_job->Start()) << "the cancelled run still goes on: no second worker";
        EXPECT_EQ(0u, again.Count(L"another installer")) << "refused for its own run\n" << again.Dump();
    }
    EXPECT_EQ(JobState_None, State()) << "a refused Start changes nothing";
    const std::wstring elsewhere = L"C:\\elsewhere.exe";
    Set(&elsewhere, L"/LANG=xx");
    launch.Release();

    ASSERT_TRUE(WaitForCleanExit(mark)) << mark.Dump();
    EXPECT_EQ(JobState_Finished, State()) << "the run sets its outcome after a cancel too";
    EXPECT_EQ(std::vector<std::wstring>{L"console|" + path + L"|/LANG=en /QUIET"}, launch.calls);
    EXPECT_TRUE(InstallTest::IsMarkedForDeletionAtRestart(path))
        << "the file the run started, not the one put later";
}

// One installer at a time on the machine: while the installer one job started still runs, no
// other job starts one (Wine's test installer ends at once, so the double hands out an event as
// the started process); once it has ended, the next Start goes through.
TEST_F(InstallerJob, NoSecondInstallerStartsWhileTheFirstRuns)
{
    LaunchDouble launch;
    System::ScopedHandle installer(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    launch.installer = installer.Get();
    UseDouble(launch);
    const std::wstring path = Copy(L"welko-test-installer.exe");
    Set(&path, L"/LANG=en /QUIET");
    {
        const LogMark mark;
        ASSERT_EQ(S_OK, RunToEnd(mark)) << mark.Dump();
    }
    EXPECT_TRUE(Jobs::IsInstallerBusy());
    EXPECT_FALSE(Jobs::ClaimInstaller().Held()) << "an install request is refused too";

    ATL::CComObject<CLaunchInstallerJob>* other = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CLaunchInstallerJob>::CreateInstance(&other));
    ATL::CComPtr<IWelkoUpdaterJob> holder(other);
    const std::wstring second = Copy(L"welko-test-installer.exe");
    ATL::CComBSTR file(second.c_str());
    ASSERT_EQ(S_OK, other->put_FileName(file));
    {
        const LogMark mark;
        EXPECT_EQ(kInvalidState, other->Start());
        EXPECT_EQ(1u, mark.Count(L"InstallerJob: another installer is still running [0x80040202]"))
            << mark.Dump();
        EnumJobState state = JobState_Running;
        EXPECT_EQ(S_OK, other->get_State(&state));
        EXPECT_EQ(JobState_None, state) << "the refused job is left as it was";
    }
    EXPECT_EQ(kInvalidState, m_job->Start()) << "nor the same job again";

    EXPECT_TRUE(TestSupport::FileExists(path)) << "the running installer's file stays";
    ::SetEvent(installer.Get());
    EXPECT_FALSE(Jobs::IsInstallerBusy()) << "an installer that has ended holds nothing";
    EXPECT_FALSE(TestSupport::FileExists(path)) << "nothing new starts before the ended one's file has gone";
    const LogMark mark;
    ASSERT_EQ(S_OK, other->Start());
    EXPECT_TRUE(WaitForCleanExit(mark)) << mark.Dump();
    EXPECT_EQ(2u, launch.calls.size());
}

// The file that runs is the file that was checked: from before the first check until the launch
// nobody can write, replace, rename or delete it.
TEST_F(InstallerJob, TheCheckedInstallerCannotBeChangedUntilItIsLaunched)
{
    HeldLaunch launch;
    std::wstring path;
    const LogMark mark;
    // Both signature checks are behind the run when it asks for the console user's token.
    ASSERT_NO_FATAL_FAILURE(StartHeldAtTheLaunch(launch, &path));
    struct Attempt {
        const char* what;
        bool (*attempt)(const std::wstring& path);
    };
    const Attempt kAttempts[] = {
        {"open for writing",
         [](const std::wstring& p) {
             System::ScopedFileHandle file(::CreateFileW(
                 p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             return static_cast<bool>(file);
         }},
        {"replace by another file",
         [](const std::wstring& p) {
             return ::CopyFileW(InstallTest::SignedFile(L"unsigned.exe").c_str(), p.c_str(), FALSE) != FALSE;
         }},
        {"rename",
         [](const std::wstring& p) { return ::MoveFileW(p.c_str(), (p + L".moved").c_str()) != FALSE; }},
        {"delete", [](const std::wstring& p) { return ::DeleteFileW(p.c_str()) != FALSE; }},
    };
    for (const Attempt& attempt : kAttempts) {
        EXPECT_FALSE(attempt.attempt(path)) << attempt.what << " succeeded during the run";
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError()) << attempt.what;
    }
    launch.Release();
    ASSERT_TRUE(WaitForCleanExit(mark)) << mark.Dump();
    EXPECT_EQ(std::vector<std::wstring>{L"console|" + path + L"|/LANG=en /QUIET"}, launch.calls);
    System::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(file) << "the run lets go of the file at its end [" << ::GetLastError() << "]";
}

TEST_F(InstallerJob, RefusalsInTheWrongStateAndCompleteNeverImplemented)
{
    EXPECT_EQ(kInvalidState, m_job->Cancel()) << "nothing to cancel in JobState_None";
    ATL::CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, ::GetErrorInfo(0, &info));
    ATL::CComBSTR description;
    ASSERT_EQ(S_OK, info->GetDescription(&description));
    EXPECT_STREQ(L"Invalid state", description.m_str);

    const EnumJobState kStates[] = {JobState_None, JobState_Running, JobState_Finished, JobState_Error};
    for (EnumJobState state : kStates) {
        ASSERT_EQ(S_OK, m_job->put_State(state));
        EXPECT_EQ(E_NOTIMPL, m_job->Complete()) << "state " << state;
    }
    ASSERT_EQ(S_OK, m_job->put_State(JobState_Running));
    EXPECT_EQ(kInvalidState, m_job->Start());
    EXPECT_EQ(S_OK, m_job->Cancel()) << "a running job can be cancelled";
    EXPECT_EQ(JobState_None, State());
}

TEST_F(InstallerJob, StringPropertiesKeepCopiesAndNullStaysNull)
{
    BSTR value = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(S_OK, m_job->get_FileName(&value));
    EXPECT_EQ(nullptr, value) << "never set";
    ASSERT_EQ(S_OK, m_job->get_Parameters(&value));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(E_POINTER, m_job->get_FileName(nullptr));

    ATL::CComBSTR file(L"C:\\Temp\\WEL1.tmp");
    ASSERT_EQ(S_OK, m_job->put_FileName(file));
    ATL::CComBSTR read;
    ASSERT_EQ(S_OK, m_job->get_FileName(&read));
    EXPECT_STREQ(L"C:\\Temp\\WEL1.tmp", read.m_str);
    EXPECT_NE(file.m_str, read.m_str) << "the getter hands out a copy";
    ATL::CComBSTR again;
    ASSERT_EQ(S_OK, m_job->get_FileName(&again));
    ASSERT_EQ(S_OK, m_job->put_FileName(again)) << "any copy";
    ASSERT_EQ(S_OK, m_job->put_FileName(nullptr));
    ATL::CComBSTR cleared;
    ASSERT_EQ(S_OK, m_job->get_FileName(&cleared));
    EXPECT_EQ(nullptr, cleared.m_str);
}

}  // namespace
