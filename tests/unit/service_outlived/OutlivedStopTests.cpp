// A job thread that is still running when the stop's bound for the job threads has passed: the
// service leaves its apartment up instead of uninitialising COM under that thread, so the objects
// the thread reaches stay, and its calls into them still succeed after Run has returned. In the
// service the process ends soon after; here the service thread goes on delivering calls once
// ServiceMain has returned, which shows the apartment is still there.
//
// The end of the job threads is final for a process (no job thread starts after it), so this has a
// test executable of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>

#include "UpdaterLib.h"
#include "jobs/JobThread.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "service/ComServerApi.h"
#include "service/ServiceControlApi.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/JobTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScopedOverride.h"
#include "support/UpdaterClient.h"  // PumpUntil

namespace {

const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_service_outlived.log");

// The service control manager's side: the handler the service registers and its last state.
std::mutex g_statusMutex;
LPHANDLER_FUNCTION g_handler = nullptr;
DWORD g_lastState = 0;
System::ScopedHandle g_running;

SERVICE_STATUS_HANDLE WINAPI RecordHandler(LPCWSTR, LPHANDLER_FUNCTION handler)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_handler = handler;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E7);
}

BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_lastState = status->dwCurrentState;
    if (g_lastState == SERVICE_RUNNING) ::SetEvent(g_running.Get());
    return TRUE;
}

HRESULT WINAPI AcceptSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD, DWORD,
                              void*, DWORD, void*)
{
    return S_OK;
}

wchar_t g_serviceName[] = L"WelkoUpdate";
wchar_t g_comArgument[] = L"/ComService";
LPWSTR g_comStartArguments[] = {g_serviceName, g_comArgument};

// Asks the service thread, from inside its message loop, for a download job made in its apartment;
// the job's IDispatch comes back as a Global Interface Table cookie in the message's result.
const UINT kMakeJobMessage = WM_APP + 1;

LRESULT CALLBACK ServiceThreadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kMakeJobMessage) return ::DefWindowProcW(window, message, wParam, lParam);
    ATL::CComPtr<IWelkoUpdaterJob> job;
    DWORD cookie = 0;
    if (FAILED(TestSupport::MakeDownloadJob(job)) || FAILED(Jobs::HandOverJobDispatch(job, &cookie)))
        return 0;
    return static_cast<LRESULT>(cookie);
}

// The service thread as the dispatcher would start it, with a window of the test's that its
// message loop serves. After ServiceMain it goes on delivering calls to whatever its apartment
// still holds, until the test lets it end.
struct ServiceThread {
    System::ScopedHandle windowReady{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    System::ScopedHandle serviceMainReturned{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    System::ScopedHandle endPumping{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HWND window = nullptr;

    static DWORD WINAPI Run(void* parameter)
    {
        auto* self = static_cast<ServiceThread*>(parameter);
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = ServiceThreadWindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"WelkoOutlivedStop";
        ::RegisterClassW(&windowClass);
        self->window = ::CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                         nullptr, windowClass.hInstance, nullptr);
        ::SetEvent(self->windowReady.Get());
        _AtlModule.ServiceMain(2, g_comStartArguments);
        ::SetEvent(self->serviceMainReturned.Get());
        HANDLE end = self->endPumping.Get();
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < 60000) {
            const DWORD wait = ::MsgWaitForMultipleObjects(1, &end, FALSE, 1000, QS_ALLINPUT);
            if (wait == WAIT_OBJECT_0) break;
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        }
        if (self->window) ::DestroyWindow(self->window);
        ::UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
        return 0;
    }
};

// A job thread that never looks at its end event: it takes its job, waits for the test, then
// reads the job's state as every job thread reads and sets its job's properties.
struct LateCaller {
    DWORD cookie = 0;
    System::ScopedHandle go{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HRESULT result = E_UNEXPECTED;

    static DWORD WINAPI Run(void* parameter)
    {
        auto* self = static_cast<LateCaller*>(parameter);
        const HRESULT entered = Jobs::EnterJobApartment(self->cookie);
        if (FAILED(entered)) return static_cast<DWORD>(entered);
        System::ScopedCoInitialize apartment(System::ScopedCoInitialize::Adopt{}, entered);
        ATL::CComPtr<IDispatch> job;
        self->result = Jobs::TakeJobDispatch(self->cookie, job, L"LateCaller: no interface");
        if (FAILED(self->result)) return 0;
        ::WaitForSingleObject(self->go.Get(), 30000);
        long state = -1;
        self->result = Jobs::GetJobProperty(job, L"State", &state);
        return 0;
    }
};

class OutlivedStop : public TestSupport::ApartmentTest {};

TEST_F(OutlivedStop, AJobThreadPastTheBoundKeepsTheServiceApartmentUp)
{
    const TestSupport::ClearedDownloadRecord record;
    TestSupport::UnnameableTempFolder tempFolder;
    const TestSupport::LogSince log;
    g_running.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const TestSupport::ScopedOverride<ServiceControlApi> control(ServiceControlCalls(),
                                                                 {RecordHandler, RecordStatus});
    TestSupport::ScopedOverride<ComServerApi> comServer(ComServerCalls());
    ComServerCalls().coInitializeSecurity = AcceptSecurity;
    _AtlModule.m_bService = TRUE;

    ServiceThread service;
    System::ScopedHandle serviceThread(::CreateThread(nullptr, 0, ServiceThread::Run, &service, 0, nullptr));
    ASSERT_TRUE(serviceThread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(service.windowReady.Get(), 10000));
    ASSERT_NE(nullptr, service.window);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_running.Get(), 10000)) << "the service never ran";

    // A job of the service thread's apartment, as the updater's jobs are.
    DWORD_PTR cookie = 0;
    ASSERT_NE(0, ::SendMessageTimeoutW(service.window, kMakeJobMessage, 0, 0, SMTO_NORMAL, 10000, &cookie));
    ASSERT_NE(0u, cookie) << "no job made on the service thread";
    LateCaller caller;
    caller.cookie = static_cast<DWORD>(cookie);
    System::ScopedHandle ignoredEnd(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle callerThread;
    DWORD callerId = 0;
    ASSERT_EQ(S_OK,
              Jobs::StartJobThread(LateCaller::Run, &caller, ignoredEnd.Get(), callerThread, &callerId));

    LPHANDLER_FUNCTION handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        handler = g_handler;
    }
    ASSERT_NE(nullptr, handler);
    handler(SERVICE_CONTROL_STOP);
    EXPECT_TRUE(TestSupport::PumpUntil(
        [&] { return ::WaitForSingleObject(service.serviceMainReturned.Get(), 0) == WAIT_OBJECT_0; }, 30000))
        << "ServiceMain did not return";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), g_lastState);
    EXPECT_EQ(1u, log.Count(L"Service: job threads still running at the stop [0x80010115]"));

    // The job thread calls into its job, after Run has returned.
    ::SetEvent(caller.go.Get());
    EXPECT_TRUE(TestSupport::PumpUntil(
        [&] { return ::WaitForSingleObject(callerThread.Get(), 0) == WAIT_OBJECT_0; }, 20000))
        << "the job thread's call never came back";
    EXPECT_EQ(S_OK, caller.result) << "its job's apartment was gone";

    ::SetEvent(service.endPumping.Get());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(serviceThread.Get(), 10000));
    _AtlModule.m_hServiceStatus = nullptr;
}

}  // namespace
