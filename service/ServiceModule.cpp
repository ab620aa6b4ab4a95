#include "service/ServiceModule.h"

#include <string>

#include "ServiceLib.h"
#include "foundation/logging/Logging.h"
#include "foundation/logging/ServiceEvents.h"
#include "jobs/InstallerLeftovers.h"
#include "jobs/BitsDownloadJob.h"
#include "platform/atl/CRegKey.h"
#include "platform/atl/Registrar.h"
#include "platform/system/ScopedCoInitialize.h"
#include "resources/Identifiers.h"
#include "service/SettingsKey.h"
#include "service/StandardStreams.h"
#include "service/ComServerApi.h"
#include "updater/WelkoUpdater.h"

CServiceModule _AtlModule;

ComServerApi& ComServerCalls()
{
    static ComServerApi api = {::CoInitializeSecurity, ::CoSuspendClassObjects};
    return api;
}

namespace {

// A server that is stopping makes no more objects. The answer tells COM's activation to start a
// new server for the client rather than hand it an object that is about to go.
HRESULT CreateUpdater(REFIID riid, void** ppv)
{
    if (_AtlModule.m_bStopRequested) return CO_E_SERVER_STOPPING;
    return CWelkoUpdater::_CreatorClass::CreateInstance(riid, ppv);
}

// The module's one class; each activation makes a new updater.
ATL::_ATL_OBJMAP_ENTRY g_objectMap[] = {
    {&CLSID_WelkoUpdater, IDR_WELKOUPDATER, CreateUpdater, nullptr, 0},
    {nullptr, 0, nullptr, nullptr, 0},
};

// CharUpperW upper-cases a single character passed in the low word of its pointer argument.
wchar_t UpperChar(wchar_t ch)
{
    return static_cast<wchar_t>(reinterpret_cast<ULONG_PTR>(::CharUpperW(reinterpret_cast<LPWSTR>(ch))));
}

// A candidate ends at a space, a tab or the end of the command line.
bool CandidateMatches(const wchar_t* candidate, const wchar_t* name)
{
    for (;; ++candidate, ++name) {
        const bool candidateEnded = *candidate == L'\0' || *candidate == L' ' || *candidate == L'\t';
        if (candidateEnded) return *name == L'\0';
        if (*name == L'\0' || UpperChar(*candidate) != UpperChar(*name)) return false;
    }
}

// The first candidate, left to right, that matches one of the names; returns its index in names.
int FindFirstMatch(const wchar_t* commandLine, const wchar_t* const* names, int count)
{
    for (const wchar_t* p = commandLine; *p; ++p) {
        if (*p != L'-' && *p != L'/') continue;
        for (int i = 0; i < count; ++i) {
            if (CandidateMatches(p + 1, names[i])) return i;
        }
    }
    return -1;
}

// The command line after the program path, which may be quoted.
const wchar_t* SkipProgramPath(const wchar_t* commandLine)
{
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        if (*p) ++p;
    } else {
        for (; *p && *p != L' ' && *p != L'\t'; ++p) {
        }
    }
    return p;
}

const wchar_t kUsage[] =
    L"usage: WelkoUpdate.exe [/Service | /RegServer | /UnregServer | /RegServerPerUser | "
    L"/UnregServerPerUser]\n"
    L"  /Service             register the Windows service \"WelkoUpdate\" that COM starts on demand,\n"
    L"                       with the updater class, its type library and the event-log source\n"
    L"  /RegServer           register the class as a plain local server (no service; an existing\n"
    L"                       service is stopped and deleted)\n"
    L"  /UnregServer         remove the class, the type library, the service and the event-log source\n"
    L"  /RegServerPerUser    as /RegServer, the class and type library under HKEY_CURRENT_USER\n"
    L"  /UnregServerPerUser  as /UnregServer, for a per-user registration\n"
    L"Switches take / or -, in any letter case, and need administrative rights. Without a switch the\n"
    L"process runs as the service (started by the service control manager) or as a plain local COM\n"
    L"server (started by COM).\n"
    L"Exit codes: 0 done; the failing step's HRESULT (0x80004005 when the service control manager\n"
    L"refused a step); without a switch: 2 nothing registered, 1063 started by hand while registered\n"
    L"as a service. See docs/admin.md.\n";

}  // namespace

ATL::_ATL_OBJMAP_ENTRY* GetObjectMap()
{
    return g_objectMap;
}

CommandSwitch FindCommandSwitch(const wchar_t* commandLine)
{
    if (!commandLine) return Switch_None;
    // The registration names are looked for first over the whole line, so that "Service" never
    // wins over a registration switch wherever the two stand.
    static const wchar_t* const kRegistrationNames[] = {L"UnregServer", L"RegServer", L"UnregServerPerUser",
                                                        L"RegServerPerUser"};
    static const CommandSwitch kRegistrationSwitches[] = {Switch_UnregServer, Switch_RegServer,
                                                          Switch_UnregServerPerUser, Switch_RegServerPerUser};
    const int registration = FindFirstMatch(commandLine, kRegistrationNames, ARRAYSIZE(kRegistrationNames));
    if (registration >= 0) return kRegistrationSwitches[registration];
    static const wchar_t* const kServiceName[] = {L"Service"};
    if (FindFirstMatch(commandLine, kServiceName, 1) >= 0) return Switch_Service;
    // Only after the program path, so that no folder name asks for the usage.
    static const wchar_t* const kHelpNames[] = {L"?", L"h", L"help"};
    if (FindFirstMatch(SkipProgramPath(commandLine), kHelpNames, ARRAYSIZE(kHelpNames)) >= 0)
        return Switch_Help;
    return Switch_None;
}

CServiceModule::CServiceModule() noexcept
{
    m_libid = LIBID_ServiceLib;
    // The jobs and the updater report through the module without knowing it.
    Logging::SetServiceEventReporter(
        [](WORD type, WORD category, DWORD eventId, const wchar_t** strings, WORD count) {
            _AtlModule.ReportServiceEvent(type, category, eventId, strings, count);
        });
}

CServiceModule::~CServiceModule()
{
    // The monitor is not joined and ends with the process: it may still wait on its event, which
    // is left to the process's end.
    m_hEventShutdown.Release();
    // Still held only when the class objects were never revoked: COM is gone by now, and its
    // pointers with it, so they are left to the process's end as well.
    (void)m_pBitsWatch.release();
}

LONG CServiceModule::Lock()
{
    return ::InterlockedIncrement(&m_nLockCnt);
}

LONG CServiceModule::Unlock()
{
    const LONG count = ::InterlockedDecrement(&m_nLockCnt);
    if (count != 0) return count;
    if (m_bDelayShutdown) {
        // The flag is set before the signal so that the monitor, woken by it, sees the activity.
        m_bActivity = true;
        ::SetEvent(m_hEventShutdown.Get());
    } else {
        m_pszStopReason = L"the last client let go";
        OnStop();
    }
    return 0;
}

LONG CServiceModule::GetLockCount()
{
    return m_nLockCnt;
}

HRESULT CServiceModule::AddCommonRGSReplacements(ATL::IRegistrarBase* pRegistrar)
{
    return pRegistrar->AddReplacement(L"APPID", WELKO_APPID_TEXT);
}

bool CServiceModule::ParseCommandLine(const wchar_t* commandLine, HRESULT* pnRetCode)
{
    *pnRetCode = S_OK;
    const CommandSwitch action = FindCommandSwitch(commandLine);
    switch (action) {
        case Switch_None:
            return true;
        case Switch_Help:
            WriteStandardStream(STD_OUTPUT_HANDLE, kUsage);
            return false;
        case Switch_UnregServerPerUser:
            ATL::AtlSetPerUserRegistration(true);
            [[fallthrough]];
        case Switch_UnregServer:
            *pnRetCode = UnregisterServer();
            if (SUCCEEDED(*pnRetCode)) *pnRetCode = UnregisterAppId();
            break;
        case Switch_RegServerPerUser:
            ATL::AtlSetPerUserRegistration(true);
            [[fallthrough]];
        case Switch_RegServer:
            *pnRetCode = RegisterAppId(false);
            if (SUCCEEDED(*pnRetCode)) *pnRetCode = RegisterServer();
            // A registration for one user leaves the machine's settings as they are.
            if (SUCCEEDED(*pnRetCode) && !ATL::AtlGetPerUserRegistration()) *pnRetCode = SecureSettingsKey();
            break;
        case Switch_Service:
            *pnRetCode = RegisterAppId(true);
            if (SUCCEEDED(*pnRetCode)) *pnRetCode = RegisterServer();
            if (SUCCEEDED(*pnRetCode)) *pnRetCode = SecureSettingsKey();
            break;
    }
    if (FAILED(*pnRetCode)) {
        // A scripted or silent install sees no message box: the failure is written where it looks.
        static const wchar_t* const kSwitchNames[] = {
            L"", L"/UnregServer", L"/RegServer", L"/UnregServerPerUser", L"/RegServerPerUser", L"/Service"};
        ReportCommandLineFailure((std::wstring(kSwitchNames[action]) + L" failed").c_str(), *pnRetCode);
    }
    return false;
}

int CServiceModule::Start(int nShowCmd)
{
    {
        ATL::CRegKey appIds;
        LONG error = appIds.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_READ);
        if (error != ERROR_SUCCESS) {
            m_status.dwWin32ExitCode = static_cast<DWORD>(error);
            return error;
        }
        ATL::CRegKey appId;
        error = appId.Open(appIds, WELKO_APPID_TEXT, KEY_READ);
        if (error != ERROR_SUCCESS) {
            m_status.dwWin32ExitCode = static_cast<DWORD>(error);
            return error;
        }
        wchar_t localService[MAX_PATH];
        ULONG chars = ARRAYSIZE(localService);
        // Only the presence of the value matters, not what it names.
        m_bService = appId.QueryStringValue(L"LocalService", localService, &chars) == ERROR_SUCCESS;
    }

    if (m_bService) {
        // Before anything can start a new installer: the last one may have outlived the process
        // that started it (a setup that replaced the service), and what it left is for this one.
        Jobs::CleanUpAfterEarlierInstallers();
        SERVICE_TABLE_ENTRYW table[] = {
            {m_szServiceName, _ServiceMain},
            {nullptr, nullptr},
        };
        if (!::StartServiceCtrlDispatcherW(table)) m_status.dwWin32ExitCode = ::GetLastError();
        return static_cast<int>(m_status.dwWin32ExitCode);
    }

    // Plain local server: COM starts the executable itself and the main thread serves calls.
    dwThreadID = m_dwMainThreadID;
    const wchar_t* const kEmbedding[] = {L"Embedding"};
    m_bStartedByCom = FindFirstMatch(::GetCommandLineW(), kEmbedding, 1) >= 0;
    System::ScopedCoInitialize com;
    HRESULT hr = com.Result();
    if (SUCCEEDED(hr)) {
        m_bComInitialized = true;
        hr = Run(nShowCmd);
        // Run leaves COM up when a job thread outlived its end.
        if (m_bComInitialized) {
            com.Uninitialize();
        } else {
            com.Abandon();
        }
        m_bComInitialized = false;
    } else {
        LOG_ERROR(L"Service: failed to InitializeCom [0x%x]", hr);
    }
    m_status.dwWin32ExitCode = static_cast<DWORD>(hr);
    return hr;
}

HRESULT CServiceModule::RegisterClassObjects(DWORD context, DWORD flags)
{
    const HRESULT hr = ATL::AtlRegisterClassObjects(GetObjectMap(), context, flags);
    // Before the first activation, on the thread every construction runs on: the manager and the
    // recorded job are then at hand for each of them, the first one included, and stay between
    // clients.
    if (hr == S_OK && !m_pBitsWatch) m_pBitsWatch = std::make_unique<Jobs::ApartmentBitsWatch>();
    // The updater's type information, held from now on: COM builds the stub of every client's
    // object from the same type library, which then stays loaded instead of being read from the
    // executable again whenever no other object keeps it. A failure here is met again, and
    // answered, by the first call that needs it.
    if (hr == S_OK) {
        ITypeInfo* info = nullptr;
        if (SUCCEEDED(CWelkoUpdater::_tih.GetTI(LOCALE_USER_DEFAULT, &info))) info->Release();
    }
    return hr;
}

HRESULT CServiceModule::RevokeClassObjects()
{
    const HRESULT hr = ATL::AtlRevokeClassObjects(GetObjectMap());
    // No construction follows; the job threads still running keep the shared manager through their
    // jobs. Let go while this thread's apartment is up.
    m_pBitsWatch.reset();
    return hr;
}
