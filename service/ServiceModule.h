// The one module object of the process: the Windows service "WelkoUpdate", the COM local server
// of the updater class, and its own installer.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/atl/ClassFactory.h"
#include "platform/atl/Module.h"
#include "platform/atl/Security.h"
#include "platform/system/ScopedHolder.h"
#include "resources/resource.h"

namespace Jobs {
class ApartmentBitsWatch;
}

// Which registration switch a command line asks for.
enum CommandSwitch {
    Switch_None,
    Switch_UnregServer,
    Switch_RegServer,
    Switch_UnregServerPerUser,
    Switch_RegServerPerUser,
    Switch_Service,
    // Not a switch: a request for the usage, answered only when no switch is on the line.
    Switch_Help,
};

// The switch that ParseCommandLine acts on; pure, so the rules can be checked on their own.
CommandSwitch FindCommandSwitch(const wchar_t* commandLine);

// Who the COM security descriptor names: its owner and primary group, and the callers allowed to
// call and activate the updater, in the order of their entries.
struct ComSecurityIdentities {
    ATL::CSid owner;
    ATL::CSid group;
    std::vector<ATL::CSid> callers;
};

// LocalSystem, Administrators and the interactive user; Administrators own the descriptor.
ComSecurityIdentities ServiceComSecurityIdentities();

class CServiceModule : public ATL::CAtlServiceModuleT<CServiceModule, IDS_SERVICENAME> {
public:
    CServiceModule() noexcept;
    ~CServiceModule() override;

    LONG Lock() override;
    LONG Unlock() override;
    LONG GetLockCount() override;
    HRESULT AddCommonRGSReplacements(ATL::IRegistrarBase* pRegistrar) override;

    // Process entry and command line.
    bool ParseCommandLine(const wchar_t* commandLine, HRESULT* pnRetCode);
    int Start(int nShowCmd);

    // Service run and COM server lifetime.
    static void WINAPI _ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI _Handler(DWORD control);
    void ServiceMain(DWORD argc, LPWSTR* argv);
    void Handler(DWORD control);
    void OnStop();
    HRESULT Run(int nShowCmd);
    HRESULT PreMessageLoop(int nShowCmd);
    HRESULT InitializeSecurity();
    // The same with the descriptor's identities given, so that a test can make its building fail.
    HRESULT InitializeSecurity(const ComSecurityIdentities& identities);
    void RunMessageLoop();
    void SetServiceStatus(DWORD state);
    HRESULT RegisterClassObjects(DWORD context, DWORD flags);
    HRESULT RevokeClassObjects();

    // Idle shutdown.
    // The shutdown event and the thread that watches it; the caller holds the thread's handle. An
    // empty holder when either could not be made, and then no event is left either.
    System::ScopedHandle StartMonitor();
    void MonitorShutdown();
    DWORD WaitForShutdownEvent(DWORD milliseconds);
    bool StartIdleTimer();
    static void CALLBACK IdleTimerCallback(PVOID parameter, BOOLEAN timerFired);

    // Event log.
    void ReportServiceEvent(WORD type, WORD category, DWORD eventId, const wchar_t** strings, WORD count);
    void LogEvent(const wchar_t* format, ...);

    // Registration and service installation.
    HRESULT RegisterAppId(bool bService);
    HRESULT UnregisterAppId();
    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    HRESULT UpdateRegistryFromResource(UINT resourceId, bool bRegister,
                                       const ATL::_ATL_REGMAP_ENTRY* extraReplacements = nullptr);
    HRESULT UpdateRegistryAppId(bool bRegister);
    BOOL Install();
    BOOL Uninstall();
    BOOL IsInstalled();
    // What "Service" did to the service that exists, if any: the caller creates one unless it
    // was Updated, after waiting for one MarkedForDeletion to go.
    enum ServiceUpdate {
        ServiceUpdate_NotInstalled,
        ServiceUpdate_Updated,
        ServiceUpdate_MarkedForDeletion,
        ServiceUpdate_Failed
    };
    ServiceUpdate UpdateServiceInPlace();

    // Writes the text of a failed service manager step and the thread's last error to standard
    // error and the debug log, then shows it in a message box.
    void ShowServiceManagerFailure(const wchar_t* text);

    bool m_bStartedByCom = false;
    // Why the message loop is asked to end, for the stop line of the debug log; set before the
    // request that posts the quit.
    std::atomic<const wchar_t*> m_pszStopReason{nullptr};
    // This process deleted the service: the service control manager may still hold it (marked for
    // deletion) until it has stopped and every handle to it is closed.
    bool m_bServiceDeletePending = false;
    // Set by every stop request before its WM_QUIT is posted; the message loop ends when it sees it.
    std::atomic<bool> m_bStopRequested{false};
    // The stop's bound: once the first stop request is this old, the process reports STOPPED
    // (unless it has) and ends, whatever still holds it.
    static constexpr DWORD kStopBoundAfterPauseMs = 2500;
    std::atomic<bool> m_bStopWatched{false};
    std::atomic<bool> m_bStoppedReported{false};
    // Taken from ServiceControlCalls() when the watchdog is armed.
    void (*m_pfnEndProcess)(UINT exitCode) = nullptr;
    static DWORD WINAPI StopWatchdog(void* parameter);
    System::ScopedTimerQueue m_hTimerQueue;
    // A timer of m_hTimerQueue, deleted with it: it has no close of its own.
    HANDLE m_hIdleTimer = nullptr;
    // What the activations' constructions on this thread keep of BITS, while the class objects are
    // registered.
    std::unique_ptr<Jobs::ApartmentBitsWatch> m_pBitsWatch;
};

extern CServiceModule _AtlModule;

// The module's object map, ended by an entry with a null CLSID.
ATL::_ATL_OBJMAP_ENTRY* GetObjectMap();
