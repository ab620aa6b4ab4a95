#include "Messages.h"
#include "foundation/logging/Logging.h"
#include "jobs/JobThread.h"
#include "platform/atl/Security.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"

CoInitializeSecurityFunction g_pfnCoInitializeSecurity = ::CoInitializeSecurity;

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

    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hServiceStatus = ::RegisterServiceCtrlHandlerW(m_szServiceName, _Handler);
    if (!m_hServiceStatus) {
        LOG_ERROR(L"Service: failed to RegisterServiceCtrlHandler [0x%x]", ::GetLastError());
        return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;

    const HRESULT hrCom = ::CoInitialize(nullptr);
    if (FAILED(hrCom)) {
        LOG_ERROR(L"Service: failed to InitializeCom [0x%x]", hrCom);
        // Left in START_PENDING the service would look hung to the service control manager until
        // it gives up on it; report the failure as the service's end instead.
        m_status.dwWin32ExitCode = static_cast<DWORD>(hrCom);
        SetServiceStatus(SERVICE_STOPPED);
        return;
    }
    m_bComInitialized = true;
    m_bDelayShutdown = true;

    m_status.dwWin32ExitCode = static_cast<DWORD>(Run(SW_HIDE));

    if (m_bComInitialized) {
        ::CoUninitialize();
        m_bComInitialized = false;
    }
    ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_STOPPED, nullptr, 0);
    SetServiceStatus(SERVICE_STOPPED);
}

void CServiceModule::Handler(DWORD control)
{
    switch (control) {
        case SERVICE_CONTROL_STOP:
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
    SetServiceStatus(SERVICE_STOP_PENDING);
    ::PostThreadMessageW(dwThreadID, WM_QUIT, 0, 0);
}

HRESULT CServiceModule::Run(int nShowCmd)
{
    HRESULT hr = PreMessageLoop(nShowCmd);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) RunMessageLoop();

    // No completion event: a timer callback still running only releases the start-up lock.
    if (m_hTimerQueue && ::DeleteTimerQueueEx(m_hTimerQueue, nullptr)) {
        m_hTimerQueue = nullptr;
        m_hIdleTimer = nullptr;
    }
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
        const HRESULT hrSecurity = InitializeSecurity();
        if (FAILED(hrSecurity)) return hrSecurity;
    }

    // Registered suspended: no activation reaches the class objects until the service reports
    // itself running and resumes them all at once.
    const HRESULT hrRegister =
        RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    if (FAILED(hrRegister)) return hrRegister;

    if (hrRegister == S_FALSE) {
        m_bDelayShutdown = false;
    } else if (m_bDelayShutdown) {
        System::ScopedHandle monitor(StartMonitor());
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
            ::SetEvent(m_hEventShutdown);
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

HRESULT CServiceModule::InitializeSecurity()
{
    // Only the machine's own account, administrators and the interactive user may call or
    // activate the updater; network and service logons may not.
    ATL::CDacl dacl;
    dacl.AddAllowedAce(ATL::Sids::System(), COM_RIGHTS_EXECUTE);
    dacl.AddAllowedAce(ATL::Sids::Admins(), COM_RIGHTS_EXECUTE);
    dacl.AddAllowedAce(ATL::Sids::Interactive(), COM_RIGHTS_EXECUTE);
    ATL::CSecurityDesc descriptor;
    descriptor.SetOwner(ATL::Sids::Admins());
    descriptor.SetGroup(ATL::Sids::Admins());
    descriptor.SetDacl(dacl);
    descriptor.MakeAbsolute();

    // Packet privacy: every call is authenticated and encrypted. Identify: the service may learn
    // who calls but never acts as the caller through COM. No custom marshalling, so a client
    // cannot make the service load code of its choosing to unmarshal a parameter; no activation
    // as the client's identity; dynamic cloaking, so outgoing calls carry the current token.
    const HRESULT hr = g_pfnCoInitializeSecurity(
        const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR()), -1, nullptr, nullptr,
        RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
        EOAC_NO_CUSTOM_MARSHAL | EOAC_DISABLE_AAA | EOAC_DYNAMIC_CLOAKING, nullptr);
    if (FAILED(hr)) LOG_ERROR(L"Service: failed to CoInitializeSecurity [0x%x]", hr);
    return hr;
}

void CServiceModule::RunMessageLoop()
{
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void CServiceModule::SetServiceStatus(DWORD state)
{
    m_status.dwCurrentState = state;
    // A plain local server has no status handle and nobody to report to.
    if (m_hServiceStatus) ::SetServiceStatus(m_hServiceStatus, &m_status);
}
