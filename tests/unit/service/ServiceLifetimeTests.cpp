// The service's lifetime logic run inside the test process: the idle monitor's decisions, the
// start and stop order of the run, and the COM security it sets. The service control manager is
// exercised for real by the integration suites; here no status handle exists, so the module only
// records its state, and the event log is a recorder (Wine stores no events).
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <mutex>
#include <vector>

#include "Messages.h"
#include "ServiceLib.h"
#include "support/EventLogRecorder.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"
#include "service/ComServerApi.h"
#include "service/ServiceControlApi.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/LogCapture.h"
#include "support/ScopedOverride.h"

using TestSupport::EventLogRecorder;

namespace {

// Where the first line that holds text stands among lines; lines.size() when none does.
size_t FirstLineWith(const std::vector<std::wstring>& lines, const std::wstring& text)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::wstring::npos) return i;
    return lines.size();
}

// A thread with a message queue that stands in for the service thread's message loop and notes
// when WM_QUIT arrives.
class QuitWatcher {
public:
    QuitWatcher()
    {
        m_ready.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_quit.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_stop.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_thread.Reset(::CreateThread(nullptr, 0, Proc, this, 0, &m_threadId));
        ::WaitForSingleObject(m_ready.Get(), 5000);
    }
    ~QuitWatcher()
    {
        ::SetEvent(m_stop.Get());
        ::WaitForSingleObject(m_thread.Get(), 5000);
    }
    DWORD ThreadId() const { return m_threadId; }
    // True when WM_QUIT arrived within timeoutMs.
    bool WaitForQuit(DWORD timeoutMs) const
    {
        return ::WaitForSingleObject(m_quit.Get(), timeoutMs) == WAIT_OBJECT_0;
    }
    DWORD QuitTick() const { return m_quitTick; }

private:
    static DWORD WINAPI Proc(void* parameter)
    {
        auto* self = static_cast<QuitWatcher*>(parameter);
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        ::SetEvent(self->m_ready.Get());
        HANDLE stop = self->m_stop.Get();
        for (;;) {
            const DWORD wait = ::MsgWaitForMultipleObjects(1, &stop, FALSE, 30000, QS_ALLPOSTMESSAGE);
            if (wait != WAIT_OBJECT_0 + 1) return 0;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    self->m_quitTick = ::GetTickCount();
                    ::SetEvent(self->m_quit.Get());
                }
            }
        }
    }

    System::ScopedHandle m_ready, m_quit, m_stop, m_thread;
    DWORD m_threadId = 0;
    volatile DWORD m_quitTick = 0;
};

constexpr DWORD kPeriodMs = 400;

class IdleMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_bDelayShutdown = true;
        _AtlModule.m_bActivity = false;
        _AtlModule.m_bStopRequested = false;
        _AtlModule.m_dwTimeOut = kPeriodMs;
        _AtlModule.m_status.dwCurrentState = SERVICE_RUNNING;
        _AtlModule.dwThreadID = m_watcher.ThreadId();
        m_monitor = _AtlModule.StartMonitor();
        ASSERT_TRUE(m_monitor.IsValid());
    }
    void TearDown() override
    {
        // A monitor still waiting is ended the way it ends in the service: by an idle period.
        if (::WaitForSingleObject(m_monitor.Get(), 0) == WAIT_TIMEOUT) {
            _AtlModule.m_nLockCnt = 0;
            _AtlModule.m_dwTimeOut = 10;
            ::SetEvent(_AtlModule.m_hEventShutdown.Get());
        }
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_monitor.Get(), 10000))
            << "monitor thread did not end";
        EXPECT_FALSE(_AtlModule.m_hEventShutdown) << "the monitor closes its event when it stops";
        ::CoResumeClassObjects();
        m_comServer.Restore();
        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_dwTimeOut = 5000;
    }

    EventLogRecorder m_recorder;
    TestSupport::ScopedOverride<ComServerApi> m_comServer{ComServerCalls()};
    QuitWatcher m_watcher;
    System::ScopedHandle m_monitor;
};

TEST_F(IdleMonitor, StopsOnePeriodAfterTheLastRelease)
{
    const TestSupport::LogSince log;
    _AtlModule.Lock();
    _AtlModule.Unlock();
    const DWORD released = ::GetTickCount();
    ASSERT_TRUE(m_watcher.WaitForQuit(10000));
    EXPECT_GE(m_watcher.QuitTick() - released, kPeriodMs - 30) << "a full idle period passes first";

    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_monitor.Get(), 5000));
    const auto events = m_recorder.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(MSG_SERVICE_IDLE_SHUTDOWN, events[0].eventId);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ(CATEGORY_SERVICE, events[0].category);
    EXPECT_EQ(std::vector<std::wstring>{L"WelkoUpdate"}, events[0].strings);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), events[0].serviceStateAtReport) << "event 103 comes first";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), _AtlModule.m_status.dwCurrentState);

    const std::vector<std::wstring> lines = log.Texts();
    const size_t signaled = FirstLineWith(lines, L"Service: shutdown event signaled.");
    const size_t timeout = FirstLineWith(lines, L"Service: shutdown event timeout.");
    const size_t suspended = FirstLineWith(lines, L"Service: CoSuspendClassObjects done.");
    ASSERT_LT(signaled, lines.size());
    ASSERT_LT(timeout, lines.size());
    ASSERT_LT(suspended, lines.size());
    EXPECT_LT(signaled, timeout);
    EXPECT_LT(timeout, suspended);
}

TEST_F(IdleMonitor, EveryReleaseWithinThePeriodStartsItAgain)
{
    _AtlModule.Lock();
    _AtlModule.Unlock();
    ::Sleep(kPeriodMs / 2);
    _AtlModule.Lock();
    _AtlModule.Unlock();
    const DWORD lastRelease = ::GetTickCount();
    ASSERT_TRUE(m_watcher.WaitForQuit(10000));
    EXPECT_GE(m_watcher.QuitTick() - lastRelease, kPeriodMs - 30);
}

volatile LONG g_suspensions = 0;

HRESULT WINAPI CountedSuspend()
{
    ::InterlockedIncrement(&g_suspensions);
    return ::CoSuspendClassObjects();
}

// A client that came within the period and still holds its object when the period ends keeps the
// class objects as they are: suspended, they would send the next activation to a new process
// while this one goes on serving. (Wine ignores the suspension, so the call itself is counted.)
TEST_F(IdleMonitor, AnObjectHeldWhenThePeriodEndsKeepsTheServiceRunning)
{
    const TestSupport::LogSince log;
    g_suspensions = 0;
    ComServerCalls().coSuspendClassObjects = CountedSuspend;
    _AtlModule.Lock();
    _AtlModule.Unlock();
    _AtlModule.Lock();  // a client arrives within the period and keeps its object
    EXPECT_FALSE(m_watcher.WaitForQuit(kPeriodMs * 3));
    EXPECT_TRUE(m_recorder.Events().empty());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), _AtlModule.m_status.dwCurrentState);
    EXPECT_EQ(0, g_suspensions) << "the class objects were suspended under a client's object";
    EXPECT_EQ(0u, log.Count(L"Service: CoSuspendClassObjects done."));

    _AtlModule.Unlock();
    const DWORD released = ::GetTickCount();
    ASSERT_TRUE(m_watcher.WaitForQuit(10000));
    EXPECT_GE(m_watcher.QuitTick() - released, kPeriodMs - 30);
    EXPECT_EQ(1, g_suspensions) << "once, when the period after the release has passed";
}

volatile LONG g_clientArrived = 0;

// The suspension, and a client that got an object from COM just before it took effect.
HRESULT WINAPI SuspendAsAClientArrives()
{
    const HRESULT hr = ::CoSuspendClassObjects();
    if (::InterlockedExchange(&g_clientArrived, 1) == 0) _AtlModule.Lock();
    return hr;
}

TEST_F(IdleMonitor, AClientArrivingAtTheSuspensionKeepsItsServer)
{
    const TestSupport::LogSince log;
    g_clientArrived = 0;
    ComServerCalls().coSuspendClassObjects = SuspendAsAClientArrives;
    _AtlModule.Lock();
    _AtlModule.Unlock();
    for (int i = 0; i < 500 && !g_clientArrived; ++i) ::Sleep(10);
    ASSERT_TRUE(g_clientArrived) << "the monitor never suspended the class objects";

    // The second look at the count sees the client: the monitor waits again.
    EXPECT_FALSE(m_watcher.WaitForQuit(kPeriodMs * 3)) << "the service stopped under the new client";
    EXPECT_TRUE(m_recorder.Events().empty()) << "no event 103";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), _AtlModule.m_status.dwCurrentState);

    _AtlModule.Unlock();
    const DWORD released = ::GetTickCount();
    ASSERT_TRUE(m_watcher.WaitForQuit(10000));
    EXPECT_GE(m_watcher.QuitTick() - released, kPeriodMs - 30)
        << "one full period after that client's release";
    EXPECT_EQ(2u, log.Count(L"Service: CoSuspendClassObjects done."));
}

TEST_F(IdleMonitor, NothingHappensUntilTheCountFirstDropsToZero)
{
    // Started by COM but the client never made an object: nothing signals the monitor.
    EXPECT_FALSE(m_watcher.WaitForQuit(kPeriodMs * 3));
    EXPECT_TRUE(m_recorder.Events().empty());
}

TEST(ModuleLockCount, DropToZeroWithoutDelayedShutdownStopsAtOnce)
{
    QuitWatcher watcher;
    _AtlModule.dwThreadID = watcher.ThreadId();
    _AtlModule.m_bDelayShutdown = false;
    _AtlModule.m_bStopRequested = false;
    _AtlModule.m_status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_EQ(1, _AtlModule.Lock());
    EXPECT_EQ(2, _AtlModule.Lock());
    EXPECT_EQ(1, _AtlModule.Unlock());
    EXPECT_FALSE(watcher.WaitForQuit(0));
    EXPECT_EQ(0, _AtlModule.Unlock());
    EXPECT_TRUE(watcher.WaitForQuit(5000));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), _AtlModule.m_status.dwCurrentState);
    _AtlModule.m_bDelayShutdown = true;
}

// Stands in for CoInitializeSecurity and keeps what the module passed.
struct SecurityCall {
    bool called = false;
    std::wstring sddl;
    bool selfRelative = true;
    LONG authServices = 0;
    bool nullPointers = false;
    DWORD authnLevel = 0;
    DWORD impLevel = 0;
    DWORD capabilities = 0;
    HRESULT result = S_OK;
};
SecurityCall g_securityCall;

HRESULT WINAPI FakeCoInitializeSecurity(PSECURITY_DESCRIPTOR sd, LONG cAuthSvc,
                                        SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* reserved1,
                                        DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities,
                                        void* reserved3)
{
    g_securityCall.called = true;
    wchar_t* text = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
            nullptr)) {
        System::ScopedLocalMem owner(text);
        g_securityCall.sddl = text;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    g_securityCall.selfRelative = (control & SE_SELF_RELATIVE) != 0;
    g_securityCall.authServices = cAuthSvc;
    g_securityCall.nullPointers = !asAuthSvc && !reserved1 && !authList && !reserved3;
    g_securityCall.authnLevel = authnLevel;
    g_securityCall.impLevel = impLevel;
    g_securityCall.capabilities = capabilities;
    return g_securityCall.result;
}

class ServiceRun : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        TestSupport::ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        g_securityCall = SecurityCall();
        ComServerCalls().coInitializeSecurity = FakeCoInitializeSecurity;
        _AtlModule.m_bService = TRUE;
        _AtlModule.m_bDelayShutdown = true;
        _AtlModule.m_bStartedByCom = true;
        _AtlModule.m_bStopRequested = false;
        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_dwTimeOut = 5000;
        _AtlModule.m_dwPause = 1000;
        _AtlModule.m_status.dwCurrentState = SERVICE_START_PENDING;
    }
    void TearDown() override
    {
        // A monitor left waiting by a run is ended by one short idle period.
        if (_AtlModule.m_hEventShutdown) {
            _AtlModule.dwThreadID = 0;
            _AtlModule.m_nLockCnt = 0;
            _AtlModule.m_dwTimeOut = 10;
            ::SetEvent(_AtlModule.m_hEventShutdown.Get());
            for (int i = 0; i < 500 && _AtlModule.m_hEventShutdown; ++i) ::Sleep(10);
            EXPECT_FALSE(_AtlModule.m_hEventShutdown) << "monitor thread did not end";
        }
        m_comServer.Restore();
        // A run deletes the timer queue at its end; one that stopped short of it leaves a timer that
        // would release a lock in a later test.
        _AtlModule.m_hTimerQueue.Close();
        _AtlModule.m_hIdleTimer = nullptr;
        _AtlModule.m_bService = TRUE;
        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_dwTimeOut = 5000;
        TestSupport::ApartmentTest::TearDown();
    }

    TestSupport::ScopedOverride<ComServerApi> m_comServer{ComServerCalls()};
};

TEST_F(ServiceRun, SetsStrictComSecurity)
{
    EXPECT_EQ(S_OK, _AtlModule.InitializeSecurity());
    ASSERT_TRUE(g_securityCall.called);
    // Owner and group Administrators; execute (1) for LocalSystem, Administrators and Interactive.
    EXPECT_EQ(L"O:BAG:BAD:(A;;CC;;;SY)(A;;CC;;;BA)(A;;CC;;;IU)", g_securityCall.sddl);
    EXPECT_FALSE(g_securityCall.selfRelative) << "COM needs the absolute form";
    EXPECT_EQ(-1, g_securityCall.authServices);
    EXPECT_TRUE(g_securityCall.nullPointers);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_PKT_PRIVACY), g_securityCall.authnLevel);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_IMP_LEVEL_IDENTIFY), g_securityCall.impLevel);
    EXPECT_EQ(0x3040u, g_securityCall.capabilities);
}

// A descriptor that cannot be built in full never reaches COM: one without its DACL would let
// everyone in. An empty identity makes each building step fail in turn.
TEST_F(ServiceRun, SecurityThatCannotBeBuiltFailsClosed)
{
    struct Case {
        const char* what;
        void (*spoil)(ComSecurityIdentities& identities);
    };
    const Case cases[] = {
        {"no owner", [](ComSecurityIdentities& identities) { identities.owner = ATL::CSid(); }},
        {"no group", [](ComSecurityIdentities& identities) { identities.group = ATL::CSid(); }},
        {"a DACL entry without its identity",
         [](ComSecurityIdentities& identities) { identities.callers[1] = ATL::CSid(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_securityCall = SecurityCall();
        ComSecurityIdentities identities = ServiceComSecurityIdentities();
        c.spoil(identities);
        const TestSupport::LogSince log;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_SID), _AtlModule.InitializeSecurity(identities));
        EXPECT_FALSE(g_securityCall.called) << "a partial descriptor was handed to CoInitializeSecurity";
        EXPECT_EQ(1u, log.Count(L"Service: failed to CoInitializeSecurity [0x80070539]"));
    }
}

TEST_F(ServiceRun, RejectedSecurityEndsTheRunBeforeAnythingIsRegistered)
{
    EventLogRecorder recorder;
    g_securityCall.result = E_ACCESSDENIED;
    const TestSupport::LogSince log;
    EXPECT_EQ(E_ACCESSDENIED, _AtlModule.Run(SW_HIDE));
    EXPECT_EQ(1u, log.Count(L"Service: failed to CoInitializeSecurity [0x80070005]"));
    EXPECT_TRUE(recorder.Events().empty()) << "no event 100";
    EXPECT_FALSE(_AtlModule.m_hEventShutdown) << "no monitor started";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), _AtlModule.m_status.dwCurrentState);
    ATL::_ATL_OBJMAP_ENTRY* map = GetObjectMap();
    EXPECT_EQ(0u, map[0].dwRegister) << "no class object registered";
}

TEST_F(ServiceRun, StartAndStopInOrder)
{
    struct Case {
        bool startedByCom;
        LONG lockCountAfter;  // the start-up lock stays taken: the run ends before its timer fires
    };
    for (const Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.startedByCom ? "started by COM" : "started by name");
        EventLogRecorder recorder;
        _AtlModule.m_bStartedByCom = c.startedByCom;
        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_dwTimeOut = 5000;
        _AtlModule.m_status.dwCurrentState = SERVICE_START_PENDING;
        // The stop request is already waiting when the loop starts.
        ::PostThreadMessageW(::GetCurrentThreadId(), WM_QUIT, 0, 0);
        const DWORD start = ::GetTickCount();
        EXPECT_EQ(S_OK, _AtlModule.Run(SW_HIDE));
        EXPECT_GE(::GetTickCount() - start, 950u) << "the pause after revoking the class objects";

        EXPECT_TRUE(g_securityCall.called);
        EXPECT_EQ(::GetCurrentThreadId(), _AtlModule.dwThreadID);
        const auto events = recorder.Events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(MSG_SERVICE_STARTED, events[0].eventId);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), events[0].serviceStateAtReport)
            << "event 100 just before RUNNING";
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), _AtlModule.m_status.dwCurrentState);
        EXPECT_EQ(60000u, _AtlModule.m_dwTimeOut);
        EXPECT_EQ(c.lockCountAfter, _AtlModule.m_nLockCnt);
        EXPECT_FALSE(_AtlModule.m_hTimerQueue) << "the idle timer's queue is deleted at the stop";
        EXPECT_EQ(nullptr, _AtlModule.m_hIdleTimer);
        EXPECT_EQ(0u, GetObjectMap()[0].dwRegister) << "class objects revoked";
        TearDown();
        SetUp();
    }
}

HANDLE g_neverSignalled = nullptr;
volatile LONG g_workDone = 0;

// One item of queued work: it waits a moment in COM's own wait, as a call on the service thread
// does while it waits for an outgoing call to return.
LRESULT CALLBACK WaitInComWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_APP) return ::DefWindowProcW(window, message, wParam, lParam);
    DWORD index = 0;
    ::CoWaitForMultipleHandles(0, 5, 1, &g_neverSignalled, &index);
    ::InterlockedIncrement(&g_workDone);
    return 0;
}

// A stop that arrives while the service thread has work queued: its WM_QUIT lands behind that
// work (and a COM wait that takes it posts it again as a quit that comes only once the queue is
// empty). Under a steady load the queue never empties, so the stop must end the loop at once.
TEST_F(ServiceRun, StopEndsTheLoopWithoutWorkingThroughTheQueue)
{
    EventLogRecorder recorder;
    System::ScopedHandle never(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_neverSignalled = never.Get();
    g_workDone = 0;
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WaitInComWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"WelkoServiceRunWork";
    ::RegisterClassW(&windowClass);
    HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    windowClass.hInstance, nullptr);
    ASSERT_NE(nullptr, window);

    // About five seconds of queued work, then the stop request.
    constexpr LONG kQueued = 1000;
    for (LONG i = 0; i < kQueued; ++i) ASSERT_TRUE(::PostMessageW(window, WM_APP, 0, 0));
    _AtlModule.dwThreadID = ::GetCurrentThreadId();
    _AtlModule.m_status.dwCurrentState = SERVICE_RUNNING;
    _AtlModule.OnStop();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), _AtlModule.m_status.dwCurrentState);

    EXPECT_EQ(S_OK, _AtlModule.Run(SW_HIDE));
    const LONG workDone = g_workDone;
    ::DestroyWindow(window);
    ::UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_LT(workDone, kQueued) << "the loop worked through all queued work before it saw the stop";
}

// The service control manager's side of ServiceMain: a status handle, the control handler the
// service registers, and every status report in order.
class ServiceControlRecorder {
public:
    ServiceControlRecorder() : m_override(ServiceControlCalls())
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_reports.clear();
        s_handler = nullptr;
        ServiceControlCalls() = {FakeRegister, FakeSetStatus};
    }
    ~ServiceControlRecorder()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        m_override.Restore();
        // Later reports from a monitor still running go nowhere, as in a plain local server.
        _AtlModule.m_hServiceStatus = nullptr;
    }
    ServiceControlRecorder(const ServiceControlRecorder&) = delete;
    ServiceControlRecorder& operator=(const ServiceControlRecorder&) = delete;

    std::vector<SERVICE_STATUS> Reports() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_reports;
    }
    LPHANDLER_FUNCTION Handler() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_handler;
    }
    bool WaitForReport(DWORD state, DWORD timeoutMs) const
    {
        const DWORD start = ::GetTickCount();
        for (;;) {
            for (const SERVICE_STATUS& report : Reports())
                if (report.dwCurrentState == state) return true;
            if (::GetTickCount() - start >= timeoutMs) return false;
            ::Sleep(10);
        }
    }

private:
    static SERVICE_STATUS_HANDLE WINAPI FakeRegister(LPCWSTR name, LPHANDLER_FUNCTION handler)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!name || wcscmp(name, L"WelkoUpdate") != 0) return nullptr;
        s_handler = handler;
        return reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E7);
    }
    static BOOL WINAPI FakeSetStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E7) || !status) return FALSE;
        s_reports.push_back(*status);
        return TRUE;
    }

    static std::mutex s_mutex;
    static std::vector<SERVICE_STATUS> s_reports;
    static LPHANDLER_FUNCTION s_handler;
    TestSupport::ScopedOverride<ServiceControlApi> m_override;
};

std::mutex ServiceControlRecorder::s_mutex;
std::vector<SERVICE_STATUS> ServiceControlRecorder::s_reports;
LPHANDLER_FUNCTION ServiceControlRecorder::s_handler = nullptr;

// The arguments COM passes when it starts the service for an activation.
wchar_t g_serviceName[] = L"WelkoUpdate";
wchar_t g_comArgument[] = L"/ComService";
LPWSTR g_comStartArguments[] = {g_serviceName, g_comArgument};

DWORD WINAPI RunServiceMain(void*)
{
    _AtlModule.ServiceMain(2, g_comStartArguments);
    return 0;
}

// A whole run through ServiceMain on a thread of its own, as the dispatcher starts it, ended by a
// stop control through the handler the service registered. Event 101 goes out as information of
// category 1 while the state is still STOP_PENDING, and SERVICE_STOPPED is the last report.
TEST_F(ServiceRun, ServiceMainReportsEvent101BeforeItsLastStatusStopped)
{
    EventLogRecorder events;
    ServiceControlRecorder control;
    System::ScopedHandle serviceThread(::CreateThread(nullptr, 0, RunServiceMain, nullptr, 0, nullptr));
    ASSERT_TRUE(serviceThread);
    const bool running = control.WaitForReport(SERVICE_RUNNING, 10000);
    if (running) {
        ASSERT_NE(nullptr, control.Handler());
        control.Handler()(SERVICE_CONTROL_STOP);
    }
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(serviceThread.Get(), 10000))
        << "ServiceMain did not return";
    ASSERT_TRUE(running);

    std::vector<DWORD> states;
    for (const SERVICE_STATUS& report : control.Reports()) states.push_back(report.dwCurrentState);
    const std::vector<DWORD> expectedStates = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                               SERVICE_STOPPED};
    EXPECT_EQ(expectedStates, states) << "SERVICE_STOPPED is the last report";
    EXPECT_EQ(0u, control.Reports().back().dwWin32ExitCode);

    const auto reported = events.Events();
    ASSERT_EQ(2u, reported.size()) << "events 100 and 101";
    EXPECT_EQ(MSG_SERVICE_STARTED, reported[0].eventId);
    const TestSupport::ReportedEvent& stopped = reported[1];
    EXPECT_EQ(MSG_SERVICE_STOPPED, stopped.eventId);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, stopped.type);
    EXPECT_EQ(CATEGORY_SERVICE, stopped.category);
    EXPECT_TRUE(stopped.stringsPointerNull) << "no insertion strings";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), stopped.serviceStateAtReport)
        << "event 101 goes out before SERVICE_STOPPED is reported";
    EXPECT_TRUE(_AtlModule.m_bStartedByCom);
    EXPECT_FALSE(_AtlModule.m_bComInitialized) << "COM was uninitialised before the end";
}

// A rejected CoInitializeSecurity ends the run before anything is registered or reported running;
// the service still ends properly: event 101, then SERVICE_STOPPED with the HRESULT as its exit
// code, so that the service control manager and an administrator learn why it stopped.
TEST_F(ServiceRun, RejectedSecurityStopsTheServiceWithTheResultAsExitCode)
{
    EventLogRecorder events;
    ServiceControlRecorder control;
    g_securityCall.result = E_ACCESSDENIED;
    System::ScopedHandle serviceThread(::CreateThread(nullptr, 0, RunServiceMain, nullptr, 0, nullptr));
    ASSERT_TRUE(serviceThread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(serviceThread.Get(), 10000))
        << "ServiceMain did not return";

    std::vector<DWORD> states;
    for (const SERVICE_STATUS& report : control.Reports()) states.push_back(report.dwCurrentState);
    const std::vector<DWORD> expectedStates = {SERVICE_START_PENDING, SERVICE_STOPPED};
    EXPECT_EQ(expectedStates, states);
    ASSERT_FALSE(control.Reports().empty());
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), control.Reports().back().dwWin32ExitCode);

    const auto reported = events.Events();
    ASSERT_EQ(1u, reported.size()) << "event 101 alone: the service never ran";
    EXPECT_EQ(MSG_SERVICE_STOPPED, reported[0].eventId);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), reported[0].serviceStateAtReport)
        << "event 101 goes out before SERVICE_STOPPED is reported";
    EXPECT_FALSE(_AtlModule.m_bComInitialized) << "COM was uninitialised before the end";
}

// Controls as the service control manager delivers them to the handler the service registers.
// Only stop acts; pause, continue, interrogate and shutdown change and report nothing; a
// user-defined code goes to the event log as "Bad service request" and the service runs on.
TEST(ServiceHandler, ActsOnStopOnlyAndReportsOtherCodesAsBadRequests)
{
    struct Case {
        DWORD control;
        bool stops;
        bool badRequest;
    };
    const Case cases[] = {
        {SERVICE_CONTROL_STOP, true, false},
        {SERVICE_CONTROL_PAUSE, false, false},
        {SERVICE_CONTROL_CONTINUE, false, false},
        {SERVICE_CONTROL_INTERROGATE, false, false},
        {SERVICE_CONTROL_SHUTDOWN, false, false},
        {128, false, true},
        {200, false, true},
        {255, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("control " + std::to_string(c.control));
        EventLogRecorder recorder;
        QuitWatcher watcher;
        _AtlModule.dwThreadID = watcher.ThreadId();
        _AtlModule.m_bService = TRUE;
        _AtlModule.m_bStopRequested = false;
        _AtlModule.m_status.dwCurrentState = SERVICE_RUNNING;
        CServiceModule::_Handler(c.control);

        EXPECT_EQ(static_cast<DWORD>(c.stops ? SERVICE_STOP_PENDING : SERVICE_RUNNING),
                  _AtlModule.m_status.dwCurrentState);
        EXPECT_EQ(c.stops, watcher.WaitForQuit(c.stops ? 5000 : 100));
        const auto events = recorder.Events();
        if (!c.badRequest) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(0u, events[0].eventId);
        EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
        EXPECT_EQ(0, events[0].category);
        EXPECT_EQ(std::vector<std::wstring>{L"Bad service request"}, events[0].strings);
    }
    _AtlModule.m_bStopRequested = false;
}

using ClassFactory = TestSupport::ApartmentTest;

TEST_F(ClassFactory, RefusesAggregationAndCountsServerLocks)
{
    ATL::_ATL_OBJMAP_ENTRY* map = GetObjectMap();
    ASSERT_EQ(S_OK, ATL::AtlRegisterClassObjects(map, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE));
    ASSERT_NE(0u, map[0].dwRegister);
    {
        ATL::CComPtr<IClassFactory> factory;
        ASSERT_EQ(S_OK, ::CoGetClassObject(CLSID_WelkoUpdater, CLSCTX_LOCAL_SERVER, nullptr,
                                           IID_IClassFactory, reinterpret_cast<void**>(&factory)));
        int notAnObject = 0;  // never called: the factory must refuse before touching it
        IUnknown* outer = reinterpret_cast<IUnknown*>(&notAnObject);
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &object));
        EXPECT_EQ(nullptr, object);

        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_bDelayShutdown = true;
        EXPECT_EQ(S_OK, factory->LockServer(TRUE));
        EXPECT_EQ(1, _AtlModule.GetLockCount());
        EXPECT_EQ(S_OK, factory->LockServer(FALSE));
        EXPECT_EQ(0, _AtlModule.GetLockCount());
        EXPECT_TRUE(_AtlModule.m_bActivity) << "the release counts as activity for the idle monitor";
        _AtlModule.m_bActivity = false;
    }
    EXPECT_EQ(S_OK, ATL::AtlRevokeClassObjects(map));
    EXPECT_EQ(0u, map[0].dwRegister);
    EXPECT_EQ(nullptr, map[0].pCF);
}

TEST_F(ClassFactory, MakesNoUpdaterOnceAStopIsRequested)
{
    ATL::_ATL_OBJMAP_ENTRY* map = GetObjectMap();
    ASSERT_EQ(S_OK, ATL::AtlRegisterClassObjects(map, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE));
    {
        ATL::CComPtr<IClassFactory> factory;
        ASSERT_EQ(S_OK, ::CoGetClassObject(CLSID_WelkoUpdater, CLSCTX_LOCAL_SERVER, nullptr,
                                           IID_IClassFactory, reinterpret_cast<void**>(&factory)));
        _AtlModule.m_nLockCnt = 0;
        _AtlModule.m_bDelayShutdown = true;
        _AtlModule.m_bActivity = false;
        _AtlModule.m_bStopRequested = true;
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CO_E_SERVER_STOPPING, factory->CreateInstance(nullptr, IID_IWelkoUpdater, &object));
        EXPECT_EQ(nullptr, object);
        EXPECT_EQ(0, _AtlModule.GetLockCount());
        EXPECT_FALSE(_AtlModule.m_bActivity) << "no object was made, not even for a moment";
        _AtlModule.m_bStopRequested = false;
        _AtlModule.m_bActivity = false;
    }
    EXPECT_EQ(S_OK, ATL::AtlRevokeClassObjects(map));
}

}  // namespace
