// welko-client's commands against an updater made here: one that never fires an event, and answers
// its state from a script. A real service cannot be made to go quiet, and this is what a client
// sees when the service's events stop reaching it (a sink whose connection was lost, a service
// busy with other clients): the client must still end on the state it polls.
#include <gtest/gtest.h>

#include <io.h>
#include <ocidl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "support/ApartmentTest.h"
#include "support/TestSupport.h"
#include "client/ClientCommon.h"

namespace {

// An updater with one connection point that accepts a sink and never calls it.
class QuietUpdater : public IWelkoUpdater, public IConnectionPointContainer, public IConnectionPoint {
public:
    // The states get_DownloadState answers, one per call; the last one stays.
    explicit QuietUpdater(std::vector<EnumJobState> states) : m_states(std::move(states)) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, IID_IWelkoUpdater)) {
            *ppv = static_cast<IWelkoUpdater*>(this);
        } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else if (IsEqualIID(riid, IID_IConnectionPoint)) {
            *ppv = static_cast<IConnectionPoint*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Lives on the test's stack.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }

    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

    STDMETHOD(BeginDownload)() override
    {
        ++m_begun;
        return S_OK;
    }
    STDMETHOD(CancelDownload)() override
    {
        ++m_cancelled;
        ::Sleep(m_cancelMs);
        return S_OK;
    }
    STDMETHOD(InstallUpdate)(VARIANT_BOOL showUI) override
    {
        m_showUI.push_back(showUI);
        if (m_onInstall) return m_onInstall();
        // Nothing downloaded: the request ends here, before any wait for the installer.
        return static_cast<HRESULT>(0x80040202);
    }
    STDMETHOD(get_DownloadState)(EnumJobState* state) override
    {
        *state = m_states[m_calls < m_states.size() ? m_calls : m_states.size() - 1];
        ++m_calls;
        return S_OK;
    }

    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** point) override
    {
        if (!IsEqualIID(riid, DIID__IWelkoUpdaterEvents)) return E_NOINTERFACE;
        *point = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD(GetConnectionInterface)(IID* iid) override
    {
        *iid = DIID__IWelkoUpdaterEvents;
        return S_OK;
    }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) override
    {
        *container = this;
        AddRef();
        return S_OK;
    }
    STDMETHOD(Advise)(IUnknown*, DWORD* cookie) override
    {
        *cookie = 1;
        return S_OK;
    }
    STDMETHOD(Unadvise)(DWORD) override { return S_OK; }
    STDMETHOD(EnumConnections)(IEnumConnections**) override { return E_NOTIMPL; }

    std::vector<EnumJobState> m_states;
    size_t m_calls = 0;
    int m_begun = 0;
    int m_cancelled = 0;
    std::function<HRESULT()> m_onInstall;  // what InstallUpdate does; empty: nothing downloaded
    DWORD m_cancelMs = 0;                  // how long CancelDownload takes, as BITS makes it wait
    std::vector<VARIANT_BOOL> m_showUI;
};

// What the client writes to its standard error while the object lives: file descriptor 2 goes to a
// temporary file and comes back at the end.
class CapturedStderr {
public:
    CapturedStderr() : m_file(tmpfile())
    {
        fflush(stderr);
        m_saved = _dup(2);
        if (m_file && m_saved >= 0) _dup2(_fileno(m_file), 2);
    }
    ~CapturedStderr()
    {
        Restore();
        if (m_file) fclose(m_file);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Ends the capture and returns what was written.
    std::string Text()
    {
        Restore();
        std::string text;
        if (!m_file) return text;
        rewind(m_file);
        char buffer[512];
        for (size_t read; (read = fread(buffer, 1, sizeof(buffer), m_file)) > 0;) text.append(buffer, read);
        // The client's wide output reaches a file as UTF-16; its messages are ASCII.
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        return text;
    }

private:
    void Restore()
    {
        if (m_saved < 0) return;
        fflush(stderr);
        _dup2(m_saved, 2);
        _close(m_saved);
        m_saved = -1;
    }
    FILE* m_file;
    int m_saved = -1;
};

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class ClientCommands : public TestSupport::ApartmentTest {};

// The service's events never come: the follower polls the state once a second and ends on what
// the poll says, long before its time limit (which would end it with 12).
TEST_F(ClientCommands, DownloadEndsOnThePolledStateWhenNoEventComes)
{
    struct Row {
        const char* why;
        EnumJobState end;
        int exitCode;
    };
    const Row kRows[] = {
        {"finished", JobState_Finished, Client::Exit_Ok},
        {"ended in error", JobState_Error, Client::Exit_DownloadError},
        {"cancelled by someone else", JobState_None, Client::Exit_CancelledElsewhere},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        // Before the start: none; then running for two polls; then the end.
        QuietUpdater updater({JobState_None, JobState_Running, JobState_Running, row.end});
        Client::CommandLine command;
        command.verb = Client::Verb_Download;
        command.timeoutSeconds = 20;
        EXPECT_EQ(row.exitCode, Client::RunDownload(&updater, command));
        EXPECT_EQ(1, updater.m_begun);
        EXPECT_EQ(4u, updater.m_calls) << "one poll a second until the end, then no more";
    }
}

// A download that runs already is followed, and not started a second time; a finished one waits for
// the install; an answer held from an earlier check (an error, a 404) is cleared and the check
// starts afresh, for download and update alike, so that a schedule never waits for a person's
// cancel.
TEST_F(ClientCommands, DownloadStartsOnlyWhenNothingIsThere)
{
    struct Row {
        const char* why;
        Client::Verb verb;
        EnumJobState before;
        int exitCode;
        int begun;
        int cancelled;
    };
    const Row kRows[] = {
        {"running: followed to its end", Client::Verb_Download, JobState_Running, Client::Exit_Ok, 0, 0},
        {"finished: held for the install", Client::Verb_Download, JobState_Finished, Client::Exit_Held, 0, 0},
        {"in error: cleared, checked afresh", Client::Verb_Download, JobState_Error, Client::Exit_Ok, 1, 1},
        {"update, in error: cleared, checked afresh, then installed", Client::Verb_Update, JobState_Error,
         Client::Exit_NothingDownloaded, 1, 1},
        {"update, finished: installed, not downloaded again", Client::Verb_Update, JobState_Finished,
         Client::Exit_NothingDownloaded, 0, 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        QuietUpdater updater(
            {row.before, row.before == JobState_Error ? JobState_None : row.before, JobState_Finished});
        Client::CommandLine command;
        command.verb = row.verb;
        command.timeoutSeconds = 20;
        const int code = row.verb == Client::Verb_Update ? Client::RunUpdate(&updater, command)
                                                         : Client::RunDownload(&updater, command);
        EXPECT_EQ(row.exitCode, code);
        EXPECT_EQ(row.begun, updater.m_begun);
        EXPECT_EQ(row.cancelled, updater.m_cancelled);
        if (row.verb == Client::Verb_Update) {
            EXPECT_EQ(1u, updater.m_showUI.size()) << "the install was asked for";
        }
    }
}

// The option reaches the service as the automation true, which alone asks for /SILENT; any other
// non-zero value gives the installer neither switch.
TEST_F(ClientCommands, InstallPassesShowUiAsVariantTrue)
{
    struct Row {
        bool showUI;
        VARIANT_BOOL passed;
    };
    const Row kRows[] = {{true, VARIANT_TRUE}, {false, VARIANT_FALSE}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.showUI);
        QuietUpdater updater({JobState_None});
        Client::InstallOptions options;
        options.showUI = row.showUI;
        EXPECT_EQ(Client::Exit_NothingDownloaded, Client::RunInstall(&updater, options));
        ASSERT_EQ(1u, updater.m_showUI.size());
        EXPECT_EQ(row.passed, updater.m_showUI[0]);
    }
}

// A cancel that BITS keeps waiting says so after 2 s and every 5 s after that, so that it does not
// look hung; a quick one says nothing but its result. (Wine's BITS makes a cancel wait only while
// it transfers, and a cancel then can crash its host, so the wait is the updater's here.)
TEST_F(ClientCommands, CancelSaysThatItWaits)
{
    struct Row {
        const char* why;
        DWORD cancelMs;
        size_t messages;
    };
    const Row kRows[] = {
        {"at once", 0, 0},
        {"for about 3 s", 2800, 1},
    };
    const std::string kWaiting =
        "welko-client: waiting for the service and BITS to cancel the download (2 s)...\n";
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        QuietUpdater updater({JobState_Running});
        updater.m_cancelMs = row.cancelMs;
        CapturedStderr captured;
        EXPECT_EQ(Client::Exit_Ok, Client::RunCancel(&updater));
        const std::string err = captured.Text();
        EXPECT_EQ(row.messages, Occurrences(err, kWaiting)) << err;
        EXPECT_EQ(row.messages, Occurrences(err, "\n")) << "nothing else on stderr\n" << err;
    }
}

// The launch record and the setup's own record, planted in the build prefix's registry as the
// service and the setup write them; every value is put back as it was.
class PlantedRecords {
public:
    PlantedRecords()
    {
        for (const wchar_t* name : {L"Time", L"File", L"Version", L"Result", L"ProcessId"})
            m_guards.emplace_back(
                new TestSupport::RegistryValueGuard(HKEY_LOCAL_MACHINE, kLastInstall, name));
        for (const wchar_t* name : {L"Action", L"FromVersion", L"ToVersion", L"ExitCode", L"Result", L"Step",
                                    L"Time", L"LogPath", L"ProcessId"})
            m_guards.emplace_back(new TestSupport::RegistryValueGuard(HKEY_LOCAL_MACHINE, kLastSetup, name));
        for (auto& guard : m_guards) guard->Delete();
    }
    static void Launch(const wchar_t* time, const wchar_t* file, DWORD result, DWORD processId)
    {
        Set(kLastInstall, L"Time", time);
        Set(kLastInstall, L"File", file);
        Set(kLastInstall, L"Version", L"6.1.0.129");
        Set(kLastInstall, L"Result", result);
        Set(kLastInstall, L"ProcessId", processId);
    }
    static void Setup(const wchar_t* result, DWORD exitCode, DWORD processId)
    {
        Set(kLastSetup, L"Action", L"install");
        Set(kLastSetup, L"FromVersion", L"6.1.0.120");
        Set(kLastSetup, L"ToVersion", L"6.1.0.129");
        Set(kLastSetup, L"ExitCode", exitCode);
        Set(kLastSetup, L"Result", result);
        Set(kLastSetup, L"Step", L"register");
        Set(kLastSetup, L"Time", L"2027-01-04T12:00:00Z");
        Set(kLastSetup, L"LogPath", L"C:\\ProgramData\\Welko\\Logs\\WelkoSetup.log");
        Set(kLastSetup, L"ProcessId", processId);  // last, as the setup writes it
    }

private:
    static void Set(const wchar_t* key, const wchar_t* name, const wchar_t* text)
    {
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text,
                          static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    }
    static void Set(const wchar_t* key, const wchar_t* name, DWORD value)
    {
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
    }
    static constexpr const wchar_t* kLastInstall = L"Software\\Welko\\Updater\\LastInstall";
    static constexpr const wchar_t* kLastSetup = L"Software\\Welko\\Updater\\LastSetup";
    std::vector<std::unique_ptr<TestSupport::RegistryValueGuard>> m_guards;
};

// What the service records of this request arrives a little after the request returned, as it
// does from the service's launch job.
struct LateLaunch {
    const wchar_t* time;
    const wchar_t* file;
    DWORD result;
    DWORD processId;
};

DWORD WINAPI RecordLate(void* parameter)
{
    const LateLaunch* launch = static_cast<const LateLaunch*>(parameter);
    ::Sleep(500);
    PlantedRecords::Launch(launch->time, launch->file, launch->result, launch->processId);
    return 0;
}

// install takes the launch record that differs from the one read before its request: an earlier
// install's record, still there (two installs in a row, nothing cleared between), is never taken
// for this one's. Then it waits for the setup's own record with that launch's process id.
TEST_F(ClientCommands, InstallTakesOnlyItsOwnRecords)
{
    // A process that has ended with exit code 7, whose id a launch record can name.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    wchar_t commandLine[] = L"cmd.exe /c exit 7";
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &started));
    ::CloseHandle(started.hThread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(started.hProcess, 30000));
    const DWORD ended = started.dwProcessId;  // its handle stays open, so the id is not reused

    struct Row {
        const char* why;
        LateLaunch launch;
        const wchar_t* setupResult;  // planted at once with the launch's process id; null: none
        DWORD setupProcessId;        // 0: the launch's
        int exitCode;
        std::string err;  // part of stderr; empty: stderr stays empty
    };
    const Row kRows[] = {
        {"the earlier record stays, this one's says the start failed",
         {L"2027-01-04T10:00:02Z", L"C:\\second.exe", 0x80070005, 0},
         nullptr,
         0,
         Client::Exit_NotStarted,
         "the service could not start the installer C:\\second.exe: 0x80070005"},
        {"started, the setup rolled back",
         {L"2027-01-04T10:00:03Z", L"C:\\third.exe", 0, 4242},
         L"rolled-back",
         0,
         Client::Exit_SetupFailed,
         "the setup failed: rolled-back at step \"register\" with exit code 1603"},
        {"started, the setup installed",
         {L"2027-01-04T10:00:04Z", L"C:\\fourth.exe", 0, 4243},
         L"installed",
         0,
         Client::Exit_Ok,
         ""},
        {"started, another setup was busy",
         {L"2027-01-04T10:00:05Z", L"C:\\fifth.exe", 0, 4244},
         L"busy",
         0,
         Client::Exit_InProgress,
         "another setup was in progress"},
        {"started, the setup ended with 7 and no record of its own",
         {L"2027-01-04T10:00:06Z", L"C:\\sixth.exe", 0, ended},
         nullptr,
         0,
         Client::Exit_SetupFailed,
         "it ended with exit code 7 and recorded no outcome"},
        // The setup's record names another process: not this run's; the wait ends at its bound.
        {"a setup record of another run",
         {L"2027-01-04T10:00:07Z", L"C:\\seventh.exe", 0, 4245},
         L"installed",
         4001,
         Client::Exit_TimedOut,
         "the setup still runs (process 4245)"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        PlantedRecords planted;
        // An earlier install's record: started, as a record of success reads.
        PlantedRecords::Launch(L"2027-01-04T10:00:00Z", L"C:\\first.exe", 0, 4001);
        if (row.setupProcessId) PlantedRecords::Setup(L"installed", 0, row.setupProcessId);
        QuietUpdater updater({JobState_Finished});
        HANDLE late = nullptr;
        updater.m_onInstall = [&] {
            if (row.setupResult && !row.setupProcessId)
                PlantedRecords::Setup(row.setupResult, 1603, row.launch.processId);
            late = ::CreateThread(nullptr, 0, RecordLate, const_cast<LateLaunch*>(&row.launch), 0, nullptr);
            return S_OK;
        };
        Client::InstallOptions options;
        options.recordWaitMs = 10000;
        options.setupWaitMs = 3000;
        CapturedStderr captured;
        const int code = Client::RunInstall(&updater, options);
        const std::string err = captured.Text();
        ASSERT_NE(nullptr, late);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(late, 10000));
        ::CloseHandle(late);
        EXPECT_EQ(row.exitCode, code) << err;
        if (!row.err.empty()) {
            EXPECT_NE(std::string::npos, err.find(row.err)) << err;
        } else {
            EXPECT_EQ("", err);
        }
        EXPECT_EQ(std::string::npos, err.find("first.exe")) << "the earlier record was taken\n" << err;
    }
    ::CloseHandle(started.hProcess);
}

// The command line's boundaries, as the parser alone decides them.
TEST(ClientCommandLine, TimeoutBoundsAndRepeatedOptions)
{
    struct Row {
        std::vector<const wchar_t*> arguments;
        bool accepted;
        DWORD timeout;
        const wchar_t* error;
    };
    const Row kRows[] = {
        {{L"download", L"--timeout", L"1"}, true, 1, L""},
        {{L"download", L"--timeout", L"86400"}, true, 86400, L""},
        {{L"download", L"--timeout", L"86401"},
         false,
         0,
         L"--timeout needs a number of seconds from 1 to 86400"},
        {{L"download", L"--timeout", L"0"}, false, 0, L"--timeout needs a number of seconds from 1 to 86400"},
        {{L"download", L"--timeout", L"1", L"--timeout", L"2"}, false, 0, L"\"--timeout\" is given twice"},
        {{L"status", L"--json", L"--json"}, false, 0, L"\"--json\" is given twice"},
        {{L"status", L"--timeout", L"5"}, false, 0, L"\"--timeout\" is not an option of \"status\""},
    };
    for (const Row& row : kRows) {
        std::vector<const wchar_t*> argv = {L"welko-client"};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const Client::CommandLine command =
            Client::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        std::string shown;
        for (const wchar_t* argument : row.arguments) {
            const std::wstring wide(argument);
            shown += " " + std::string(wide.begin(), wide.end());
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(row.accepted, command.error.empty())
            << std::string(command.error.begin(), command.error.end());
        if (row.accepted) {
            EXPECT_EQ(row.timeout, command.timeoutSeconds);
        } else {
            EXPECT_EQ(std::wstring(row.error), command.error);
        }
    }
}

}  // namespace
