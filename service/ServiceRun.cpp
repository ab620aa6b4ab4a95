#include "Messages.h"
#include "foundation/logging/Logging.h"
#include "jobs/JobThread.h"
#include "platform/atl/Security.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "service/ComServerApi.h"
#include "service/ServiceControlApi.h"
#include "service/ServiceMessageFilter.h"
#include "service/ServiceModule.h"
#include "jobs/ClientVersion.h"
#include "updater/ClientSinkRelay.h"

namespace {

void EndThisProcess(UINT exitCode)
{
    // Not ExitProcess: what holds the stop may hold the process's orderly end as well.
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
}

}  // namespace

ServiceControlApi& ServiceControlCalls()
{
    static ServiceControlApi api = {::RegisterServiceCtrlHandlerW, ::SetServiceStatus, EndThisProcess};
    return api;
}

void WINAPI CServiceModule::_ServiceMain(DWORD argc, LPWSTR* argv)
{
    _AtlModule.ServiceMain(argc, argv);
}

void WINAPI CServiceModule::_Handler(DWORD control)
{
    _AtlModule.Handler(control);
}

void CServiceModule::ServiceMain(DWORD argc, LPWSTR* argv)
{
    // COM passes the AppID's ServiceParameters as the one argument after the service name; a
    // start by name through the service control manager passes the name alone.
    m_bStartedByCom = argc == 2 && argv && argv[1] && _wcsicmp(argv[1], L"/ComService") == 0;

    m_bStopRequested = false;
    m_bStopWatched = false;
    m_bStoppedReported = false;
    m_pszStopReason = nullptr;
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hServiceStatus = ServiceControlCalls().registerCtrlHandler(m_szServiceName, _Handler);
    if (!m_hServiceStatus) {
        LOG_ERROR(L"Service: failed to RegisterServiceCtrlHandler [0x%x]", ::GetLastError());
        return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;

    System::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
    if (!com.Succeeded()) {
        LOG_ERROR(L"Service: failed to InitializeCom [0x%x]", com.Result());
        // Left in START_PENDING the service would look hung to the service control manager until
        // it gives up on it; report the failure as the service's end instead.
        m_status.dwWin32ExitCode = static_cast<DWORD>(com.Result());
        SetServiceStatus(SERVICE_STOPPED);
        return;
    }
    m_bComInitialized = true;
    m_bDelayShutdown = true;

    m_status.dwWin32ExitCode = static_cast<DWORD>(Run(SW_HIDE));

    // Run leaves COM up when a job thread outlived its end. The apartment is left before the
    // service reports its stop, which lets the process end at any moment after.
    if (m_bComInitialized) {
        // The apartment's end releases what it still holds; a line on each side shows one that waits.
        LOG_TRACE(L"Service: leaving the apartment");
        com.Uninitialize();
        LOG_TRACE(L"Service: left the apartment");
    } else {
        com.Abandon();
    }
    m_bComInitialized = false;
    ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_STOPPED, nullptr, 0);
    m_bStoppedReported = true;
    SetServiceStatus(SERVICE_STOPPED);
}

void CServiceModule::Handler(DWORD control)
{
    switch (control) {
        case SERVICE_CONTROL_STOP:
            m_pszStopReason = L"stop request from the service control manager";
            OnStop();
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
        case SERVICE_CONTROL_SHUTDOWN:
            break;
        default:
            LogEvent(L"Bad service request");
            break;
    }
}

void CServiceModule::OnStop()
{
    // The WM_QUIT alone does not end the loop in time under load: it queues behind every call
    // already waiting, and a COM wait inside an outgoing call can take it and post it again as a
    // quit that comes only once the queue is empty. The flag ends the loop at its next message.
    m_bStopRequested = true;
    // A call into a client's sink that is under way no longer holds the serving thread.
    ClientSinks::BeginStop();
    SetServiceStatus(SERVICE_STOP_PENDING);
    ::PostThreadMessageW(dwThreadID, WM_QUIT, 0, 0);
    // Only a service that reports to the service control manager is bounded so.
    if (m_bService && m_hServiceStatus && ServiceControlCalls().endProcess &&
        !m_bStopWatched.exchange(true)) {
        m_pfnEndProcess = ServiceControlCalls().endProcess;
        // A small stack: it only sleeps, logs and reports.
        System::ScopedHandle watchdog(::CreateThread(nullptr, 64 * 1024, StopWatchdog, this,
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        if (!watchdog) LOG_WARNING(L"Service: failed to start the stop's watchdog [0x%x]", ::GetLastError());
    }
}

DWORD WINAPI CServiceModule::StopWatchdog(void* parameter)
{
    // Every call into a client is made where it cannot hold the stop; this is the last resort for
    // anything else that might (a call into a client that stopped answering that COM itself makes,
    // the process's own end). A stop that has not ended by then will not end soon.
    auto* module = static_cast<CServiceModule*>(parameter);
    ::Sleep(module->m_dwPause + kStopBoundAfterPauseMs);
    const bool reported = module->m_bStoppedReported;
    LOG_WARNING(L"Service: the stop did not end within %u ms of its request (STOPPED %s); ending the process",
                module->m_dwPause + kStopBoundAfterPauseMs, reported ? L"reported" : L"not reported");
    if (!reported) {
        module->m_bStoppedReported = true;
        module->SetServiceStatus(SERVICE_STOPPED);
    }
    module->m_pfnEndProcess(module->m_status.dwWin32ExitCode);
    return 0;
}

namespace {

// The line an administrator looks for first: which build runs, as what, and where it logs.
void LogStartLine(bool service)
{
    wchar_t path[MAX_PATH] = {};
    FileVersion version;
    const DWORD length = ::GetModuleFileNameW(nullptr, path, ARRAYSIZE(path));
    if (length && length < ARRAYSIZE(path)) ReadFileVersion(path, version);
    Logging::Logger& logger = Logging::Logger::Instance();
    LOG_INFO(L"Service: started version=%d.%d.%d.%d pid=%lu mode=%s LogLevel=%d LogPath=%s", version.major,
             version.minor, version.build, version.revision, ::GetCurrentProcessId(),
             service ? L"service" : L"local server", logger.Level(), logger.Path().c_str());
}

}  // namespace

HRESULT CServiceModule::Run(int nShowCmd)
{
    HRESULT hr = PreMessageLoop(nShowCmd);
    RETURN_IF_FAILED_LOGGED(hr, L"Service: stopping, reason: the start failed [0x%x]");
    LogStartLine(m_bService != FALSE);
    // The thread takes no call before its loop or a wait of its own, so the filter is in place in
    // time; it stays until the job threads have ended. From the stop request on, the thread takes
    // only the calls that help it end.
    ATL::CComPtr<IMessageFilter> filter(new CServiceMessageFilter(m_bStopRequested));
    ScopedMessageFilter filtering(filter);
    if (FAILED(filtering.Result()))
        LOG_WARNING(L"Service: failed to CoRegisterMessageFilter [0x%x]", filtering.Result());
    if (hr == S_OK) RunMessageLoop();
    const wchar_t* reason = m_pszStopReason.load();
    LOG_INFO(L"Service: stopping, reason: %s", reason ? reason : L"the message loop ended");

    // No completion event: a timer callback still running only releases the start-up lock.
    m_hTimerQueue.Close();
    m_hIdleTimer = nullptr;
    hr = RevokeClassObjects();

    // Job threads reach their jobs through this apartment and use the process's statics until they
    // end: they are told to end and awaited while this thread still delivers their last calls. One
    // that outlives the bound keeps COM up, and with it the objects it reaches, until the process ends.
    // Each looks at its end event at least once a second; a worker past its last look makes only a
    // few local BITS calls more.
    const DWORD kJobThreadsEndTimeoutMs = 5000;
    const HRESULT hrJobs = Jobs::EndJobThreads(kJobThreadsEndTimeoutMs);
    if (FAILED(hrJobs)) {
        LOG_WARNING(L"Service: job threads still running at the stop [0x%x]", hrJobs);
        m_bComInitialized = false;
    }

    // Threads that are still finishing a call get a moment before COM goes away.
    if (m_bDelayShutdown) ::Sleep(m_dwPause);
    return hr;
}

HRESULT CServiceModule::PreMessageLoop(int)
{
    if (m_bService) {
        dwThreadID = ::GetCurrentThreadId();
        RETURN_IF_FAILED(InitializeSecurity());
    }

    // Registered suspended: no activation reaches the class objects until the service reports
    // itself running and resumes them all at once.
    const HRESULT hrRegister =
        RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    RETURN_IF_FAILED(hrRegister);

    if (hrRegister == S_FALSE) {
        m_bDelayShutdown = false;
    } else if (m_bDelayShutdown) {
        System::ScopedHandle monitor = StartMonitor();
        if (!monitor) {
            RevokeClassObjects();
            return E_FAIL;
        }
        if (m_bService) {
            ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_STARTED, nullptr, 0);
            SetServiceStatus(SERVICE_RUNNING);
        }
        const HRESULT hrResume = ::CoResumeClassObjects();
        if (FAILED(hrResume)) {
            ::SetEvent(m_hEventShutdown.Get());
            ::WaitForSingleObject(monitor.Get(), m_dwTimeOut * 2);
            monitor.Close();
            RevokeClassObjects();
            return hrResume;
        }
        m_dwTimeOut = 60000;
    } else {
        if (m_bService) {
            ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_STARTED, nullptr, 0);
            SetServiceStatus(SERVICE_RUNNING);
        }
        const HRESULT hrResume = ::CoResumeClassObjects();
        if (FAILED(hrResume)) {
            RevokeClassObjects();
            return hrResume;
        }
    }

    if (!m_bStartedByCom) {
        // Nobody asked for this start: hold the server for one idle period so that it still
        // stops by itself when no client comes.
        Lock();
        StartIdleTimer();
    }
    return hrRegister;
}

ComSecurityIdentities ServiceComSecurityIdentities()
{
    // Only the machine's own account, administrators and the interactive user may call or
    // activate the updater; network and service logons may not.
    return {ATL::Sids::Admins(),
            ATL::Sids::Admins(),
            {ATL::Sids::System(), ATL::Sids::Admins(), ATL::Sids::Interactive()}};
}

namespace {

// A descriptor without its DACL would let everyone in, so every piece must be set or the whole
// build fails with the reason the failing step left.
HRESULT BuildComSecurityDescriptor(const ComSecurityIdentities& identities, ATL::CSecurityDesc& descriptor)
{
    RETURN_LAST_ERROR_IF(!descriptor.SetOwner(identities.owner));
    RETURN_LAST_ERROR_IF(!descriptor.SetGroup(identities.group));
    ATL::CDacl dacl;
    for (const ATL::CSid& caller : identities.callers)
        RETURN_LAST_ERROR_IF(!dacl.AddAllowedAce(caller, COM_RIGHTS_EXECUTE));
    RETURN_LAST_ERROR_IF(!descriptor.SetDacl(dacl));
    RETURN_LAST_ERROR_IF(!descriptor.MakeAbsolute());
    return S_OK;
}

}  // namespace

HRESULT CServiceModule::InitializeSecurity()
{
    return InitializeSecurity(ServiceComSecurityIdentities());
}

HRESULT CServiceModule::InitializeSecurity(const ComSecurityIdentities& identities)
{
    ATL::CSecurityDesc descriptor;
    HRESULT hr = BuildComSecurityDescriptor(identities, descriptor);
    RETURN_IF_FAILED_LOGGED(hr, L"Service: failed to CoInitializeSecurity [0x%x]");

    // Packet privacy: every call is authenticated and encrypted. Identify: the service may learn
    // who calls but never acts as the caller through COM. No custom marshalling, so a client
    // cannot make the service load code of its choosing to unmarshal a parameter; no activation
    // as the client's identity; dynamic cloaking, so outgoing calls carry the current token.
    hr = ComServerCalls().coInitializeSecurity(
        const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR()), -1, nullptr, nullptr,
        RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
        EOAC_NO_CUSTOM_MARSHAL | EOAC_DISABLE_AAA | EOAC_DYNAMIC_CLOAKING, nullptr);
    RETURN_IF_FAILED_LOGGED(hr, L"Service: failed to CoInitializeSecurity [0x%x]");
    return hr;
}

void CServiceModule::RunMessageLoop()
{
    MSG msg;
    while (!m_bStopRequested && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void CServiceModule::SetServiceStatus(DWORD state)
{
    m_status.dwCurrentState = state;
    // A plain local server has no status handle and nobody to report to.
    if (m_hServiceStatus) ServiceControlCalls().setServiceStatus(m_hServiceStatus, &m_status);
}
