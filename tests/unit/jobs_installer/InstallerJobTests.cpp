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
#include "jobs/LaunchInstallerJob.h"
#include "platform/atl/CAccessToken.h"
#include "platform/atl/CComObject.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/EventLogRecorder.h"
#include "support/InstallTestSupport.h"
#include "support/ScopedOverride.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

using InstallTest::LogMark;
using TestSupport::EventLogRecorder;

namespace {

constexpr HRESULT kInvalidSignature = static_cast<HRESULT>(0x80040200);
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
};
LaunchDouble* g_double = nullptr;

bool DoubleConsoleToken(ATL::CAccessToken&)
{
    if (g_double->entered) ::SetEvent(g_double->entered);
    if (g_double->gate) ::WaitForSingleObject(g_double->gate, 10000);
    ::SetLastError(g_double->consoleTokenError);
    return g_double->consoleToken;
}

HRESULT DoubleIsAdministrator(const ATL::CAccessToken&, bool* admin)
{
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

bool DoubleAsConsoleUser(const wchar_t* path, const wchar_t* parameters)
{
    return Route(L"console", path, parameters);
}

bool DoubleAsLocalSystem(const wchar_t* path, const wchar_t* parameters)
{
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
        ASSERT_TRUE(s_root->Installed()) << "the build makes tools/test-installer/signed/root.cer";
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
                line != L"InstallerJob: Start" && line.find(L"InstallerJob: file=") != 0)
                ++ownLines;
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

// The whole road as Wine runs it: the console user (Wine's only user, an elevated administrator)
// gets the installer on this desktop with the exact parameters and a token without the deleted
// privileges; the file is then marked for deletion at the next restart.
TEST_F(InstallerJob, SignedInstallerRunsAsTheConsoleUserAndIsMarkedForDeletion)
{
    const std::wstring path = Copy(L"welko-test-installer.exe");
    Set(&path, L"/LANG=de /SILENT");
    const LogMark mark;
    EventLogRecorder events;
    EXPECT_EQ(S_OK, RunToEnd(mark)) << mark.Dump();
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
    struct Row {
        const char* why;
        bool consoleToken;
        DWORD consoleTokenError;
        HRESULT adminResult;
        bool admin;
        bool routeResult;
        DWORD routeError;
        HRESULT result;
        const wchar_t* line;   // null: none expected beyond the file/params line
        const wchar_t* route;  // null: no route taken
        bool markedForDeletion;
    };
    const Row kRows[] = {
        {"nobody at the console, no error left behind", false, 0, S_OK, true, true, 0, E_FAIL,
         L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x80004005]", nullptr, false},
        {"nobody logged on at the console session", false, ERROR_NO_TOKEN, S_OK, true, true, 0,
         static_cast<HRESULT>(0x800703f0),
         L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x800703f0]", nullptr, false},
        {"the administrator test fails", true, 0, E_ACCESSDENIED, true, true, 0, E_ACCESSDENIED, nullptr,
         nullptr, false},
        {"a standard user at the console: the LocalSystem route", true, 0, S_OK, false, true, 0, S_OK,
         L"InstallerJob: run installer as SYSTEM user.", L"system", true},
        {"an administrator at the console: the console user's route", true, 0, S_OK, true, true, 0, S_OK,
         L"InstallerJob: run installer as CONSOLE user.", L"console", true},
        {"the console user's process cannot be made", true, 0, S_OK, true, false, ERROR_ACCESS_DENIED,
         E_ACCESSDENIED, L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x80070005]",
         L"console", false},
        {"the LocalSystem process cannot be made", true, 0, S_OK, false, false, ERROR_PRIVILEGE_NOT_HELD,
         static_cast<HRESULT>(0x80070522),
         L"InstallerJob: failed to CreateElevatedProcessAsLocalSystemUser [0x80070522]", L"system", false},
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
        Set(&path, L"/LANG=en /QUIET");

        const LogMark mark;
        EXPECT_EQ(Hex(row.result), Hex(RunToEnd(mark))) << mark.Dump();
        EXPECT_EQ(SUCCEEDED(row.result) ? JobState_Finished : JobState_Error, State());
        if (row.line) {
            EXPECT_EQ(1u, mark.Count(row.line)) << mark.Dump();
        } else {
            EXPECT_EQ(0u, mark.Count(L"InstallerJob: run installer as")) << mark.Dump();
            EXPECT_EQ(0u, mark.Count(L"InstallerJob: failed")) << mark.Dump();
        }
        const std::vector<std::wstring> expectedCalls =
            row.route ? std::vector<std::wstring>{std::wstring(row.route) + L"|" + path + L"|/LANG=en /QUIET"}
                      : std::vector<std::wstring>{};
        EXPECT_EQ(expectedCalls, launch.calls);
        EXPECT_EQ(row.markedForDeletion, InstallTest::IsMarkedForDeletionAtRestart(path));
        m_launch.Restore();
    }
}

// Cancel lets go of a run without stopping it; the run reads the strings it was started with,
// whatever is put meanwhile, and still sets its outcome.
TEST_F(InstallerJob, CancelDuringARunAndPutsMeanwhileChangeNothingTheRunReads)
{
    LaunchDouble launch;
    System::ScopedHandle entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    launch.entered = entered.Get();
    launch.gate = gate.Get();
    UseDouble(launch);
    const std::wstring path = Copy(L"welko-test-installer.exe");
    Set(&path, L"/LANG=en /QUIET");

    const LogMark mark;
    ASSERT_EQ(S_OK, m_job->Start());
    // The worker's first step reaches into this apartment: wait while delivering its calls.
    ASSERT_TRUE(TestSupport::PumpUntil(
        [&] { return ::WaitForSingleObject(entered.Get(), 0) == WAIT_OBJECT_0; }, 20000))
        << "the run never reached the launch";
    EXPECT_EQ(JobState_Running, State());
    EXPECT_EQ(kInvalidState, m_job->Start()) << "one run at a time";

    EXPECT_EQ(S_OK, m_job->Cancel());
    EXPECT_EQ(JobState_None, State());
    const std::wstring elsewhere = L"C:\\elsewhere.exe";
    Set(&elsewhere, L"/LANG=xx");
    ::SetEvent(gate.Get());

    ASSERT_TRUE(TestSupport::PumpUntil(
        [&] { return mark.Count(L"InstallerJob: worker thread exit [0x0]") == 1; }, 20000))
        << mark.Dump();
    EXPECT_EQ(JobState_Finished, State()) << "the run sets its outcome after a cancel too";
    EXPECT_EQ(std::vector<std::wstring>{L"console|" + path + L"|/LANG=en /QUIET"}, launch.calls);
    EXPECT_TRUE(InstallTest::IsMarkedForDeletionAtRestart(path))
        << "the file the run started, not the one put later";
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
