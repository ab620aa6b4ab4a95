#include <string>

#include "foundation/logging/Logging.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "resources/Identifiers.h"
#include "service/ServiceDefaults.h"
#include "service/ServiceModule.h"
#include "service/StandardStreams.h"

namespace {

// The executable's full path; 0 characters is the last error, a full buffer means the path was cut.
HRESULT GetModulePath(std::wstring& path)
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    RETURN_LAST_ERROR_IF(length == 0);
    if (length == MAX_PATH) return STRSAFE_E_INSUFFICIENT_BUFFER;
    path.assign(buffer, length);
    return S_OK;
}

// Replacement values go into quoted script strings, where a single quote is written twice.
std::wstring EscapeForScript(const std::wstring& text)
{
    std::wstring escaped;
    for (wchar_t ch : text) {
        escaped += ch;
        if (ch == L'\'') escaped += L'\'';
    }
    return escaped;
}

HRESULT LoadModuleTypeLib(ATL::CComPtr<ITypeLib>& typeLib, std::wstring& loadedPath)
{
    std::wstring path;
    RETURN_IF_FAILED(GetModulePath(path));
    HRESULT hr = ::LoadTypeLib(path.c_str(), &typeLib);
    if (SUCCEEDED(hr)) {
        loadedPath = path;
        return hr;
    }
    // A type library beside the executable, named like it, as the fallback.
    const size_t slash = path.rfind(L'\\');
    const size_t dot = path.rfind(L'.');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) path.erase(dot);
    path += L".tlb";
    hr = ::LoadTypeLib(path.c_str(), &typeLib);
    if (SUCCEEDED(hr)) loadedPath = path;
    return hr;
}

template <class Function>
Function PerUserTypeLibFunction(const char* name)
{
    if (!ATL::AtlGetPerUserRegistration()) return nullptr;
    HMODULE oleaut = ::GetModuleHandleW(L"oleaut32.dll");
    return oleaut ? reinterpret_cast<Function>(::GetProcAddress(oleaut, name)) : nullptr;
}

// The key of the library's version under the neutral locale:
// TypeLib\{LIBID}\<major>.<minor>\0, under the classes root that registration writes to.
std::wstring NeutralLocaleKey(const TLIBATTR& attr, HKEY& root)
{
    wchar_t libid[40] = {};
    ::StringFromGUID2(attr.guid, libid, ARRAYSIZE(libid));
    wchar_t key[128];
    const bool perUser = ATL::AtlGetPerUserRegistration();
    _snwprintf(key, ARRAYSIZE(key), L"%sTypeLib\\%s\\%x.%x\\0", perUser ? L"Software\\Classes\\" : L"", libid,
               attr.wMajorVerNum, attr.wMinorVerNum);
    key[ARRAYSIZE(key) - 1] = L'\0';
    root = perUser ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT;
    return key;
}

// The library is registered under its own locale (1033). Wine's type-library marshaller looks
// for it under the neutral locale only, and without that entry the updater's interface cannot
// be marshalled to a client in another process; Windows finds the library either way.
HRESULT RegisterNeutralLocalePath(ITypeLib* typeLib, const std::wstring& path)
{
    TLIBATTR* attributes = nullptr;
    RETURN_IF_FAILED(typeLib->GetLibAttr(&attributes));
    const TLIBATTR attr = *attributes;
    typeLib->ReleaseTLibAttr(attributes);
    if (attr.lcid == 0) return S_OK;
    HKEY root = nullptr;
    const std::wstring key = NeutralLocaleKey(attr, root) + L"\\win32";
    ATL::CRegKey win32;
    RETURN_IF_WIN32_ERROR(win32.Create(root, key.c_str(), nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE));
    return HResultFromWin32(win32.SetStringValue(nullptr, path.c_str()));
}

void UnregisterNeutralLocalePath(const TLIBATTR& attr)
{
    if (attr.lcid == 0) return;
    HKEY root = nullptr;
    const std::wstring key = NeutralLocaleKey(attr, root);
    const size_t split = key.rfind(L'\\');
    ATL::CRegKey version;
    if (version.Open(root, key.substr(0, split).c_str(), KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return;
    version.RecurseDeleteKey(key.substr(split + 1).c_str());
}

// Unregistering removes the locale keys, and on Wine a per-user unregistration leaves
// TypeLib\{LIBID}\<major>.<minor> and TypeLib\{LIBID} behind, empty. Each goes only when no subkey
// is left in it (RegDeleteKey refuses a key with subkeys): another version or locale of the library
// keeps them.
void RemoveEmptyTypeLibKeys(const TLIBATTR& attr)
{
    HKEY root = nullptr;
    std::wstring key = NeutralLocaleKey(attr, root);
    for (int level = 0; level < 2; ++level) {
        key.erase(key.rfind(L'\\'));
        if (::RegDeleteKeyW(root, key.c_str()) != ERROR_SUCCESS) return;
    }
}

HRESULT RegisterModuleTypeLib()
{
    ATL::CComPtr<ITypeLib> typeLib;
    std::wstring path;
    RETURN_IF_FAILED(LoadModuleTypeLib(typeLib, path));

    std::wstring helpFolder;
    ATL::CComBSTR helpFile;
    if (SUCCEEDED(typeLib->GetDocumentation(-1, nullptr, nullptr, nullptr, &helpFile)) &&
        helpFile.Length() > 0) {
        helpFolder.assign(helpFile.m_str, helpFile.Length());
        const size_t end = helpFolder.find_last_of(L"\\/:");
        helpFolder.erase(end == std::wstring::npos ? 0 : end);
    }
    wchar_t* helpArgument = helpFolder.empty() ? nullptr : &helpFolder[0];

    using RegisterForUser = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
    HRESULT hr;
    if (auto registerForUser = PerUserTypeLibFunction<RegisterForUser>("RegisterTypeLibForUser"))
        hr = registerForUser(typeLib, &path[0], helpArgument);
    else
        hr = ::RegisterTypeLib(typeLib, &path[0], helpArgument);
    RETURN_IF_FAILED(hr);
    return RegisterNeutralLocalePath(typeLib, path);
}

HRESULT UnregisterModuleTypeLib()
{
    ATL::CComPtr<ITypeLib> typeLib;
    std::wstring path;
    RETURN_IF_FAILED(LoadModuleTypeLib(typeLib, path));
    TLIBATTR* attributes = nullptr;
    RETURN_IF_FAILED(typeLib->GetLibAttr(&attributes));
    const TLIBATTR attr = *attributes;
    typeLib->ReleaseTLibAttr(attributes);
    UnregisterNeutralLocalePath(attr);

    using UnregisterForUser = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
    HRESULT hr;
    if (auto unregisterForUser = PerUserTypeLibFunction<UnregisterForUser>("UnRegisterTypeLibForUser"))
        hr = unregisterForUser(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid, attr.syskind);
    else
        hr = ::UnRegisterTypeLib(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid, attr.syskind);
    RETURN_IF_FAILED(hr);
    RemoveEmptyTypeLibKeys(attr);
    return hr;
}

// HKEY_CLASSES_ROOT\AppID\{AppID}, created when missing; the AppID key itself must exist.
LONG OpenAppIdKey(ATL::CRegKey& appId, REGSAM parentAccess, REGSAM access, bool create)
{
    ATL::CRegKey appIds;
    LONG error = appIds.Open(HKEY_CLASSES_ROOT, L"AppID", parentAccess);
    if (error != ERROR_SUCCESS) return error;
    if (create) return appId.Create(appIds, WELKO_APPID_TEXT, nullptr, REG_OPTION_NON_VOLATILE, access);
    return appId.Open(appIds, WELKO_APPID_TEXT, access);
}

// A deleted service stays in the manager's database until it has stopped and the last handle to
// it is closed; the stop that deletion sends is not waited for, so give the old one a moment.
constexpr DWORD kDeletedServiceWaitMs = 20000;

// Whether the service named name is gone from the manager's database within timeoutMs.
bool WaitForServiceToGo(SC_HANDLE manager, const wchar_t* name, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        {
            System::ScopedServiceHandle service(::OpenServiceW(manager, name, SERVICE_QUERY_STATUS));
            if (!service && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        }
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(100);
    }
}

// The stop request that precedes every change to an existing service. False when the stop failed
// for a reason worth reporting (the last error says which); a service not running, or already on
// its way down, is nothing to report.
bool RequestServiceStop(SC_HANDLE service)
{
    SERVICE_STATUS status = {};
    if (::ControlService(service, SERVICE_CONTROL_STOP, &status)) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_SERVICE_NOT_ACTIVE ||
           (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING);
}

constexpr wchar_t kServiceDependencies[] = L"RPCSS\0";

}  // namespace

HRESULT CServiceModule::UpdateRegistryFromResource(UINT resourceId, bool bRegister,
                                                   const ATL::_ATL_REGMAP_ENTRY* extraReplacements)
{
    ATL::CRegObject registrar;
    for (const ATL::_ATL_REGMAP_ENTRY* entry = extraReplacements; entry && entry->szKey; ++entry)
        RETURN_IF_FAILED(registrar.AddReplacement(entry->szKey, entry->szData));
    RETURN_IF_FAILED(AddCommonRGSReplacements(&registrar));
    std::wstring path;
    RETURN_IF_FAILED(GetModulePath(path));
    const std::wstring escaped = EscapeForScript(path);
    RETURN_IF_FAILED(registrar.AddReplacement(L"Module", (L"\"" + escaped + L"\"").c_str()));
    RETURN_IF_FAILED(registrar.AddReplacement(L"Module_Raw", escaped.c_str()));
    const HRESULT hr = registrar.ResourceRegister(path.c_str(), resourceId, bRegister);
    // The registrar stands below the log and hands up what failed for us to report.
    if (FAILED(hr) && !registrar.FailureReason().empty())
        LOG_ERROR(L"Registrar: %s [0x%x]", registrar.FailureReason().c_str(), hr);
    return hr;
}

HRESULT CServiceModule::UpdateRegistryAppId(bool bRegister)
{
    const ATL::_ATL_REGMAP_ENTRY replacements[] = {{L"APPID", WELKO_APPID_TEXT}, {nullptr, nullptr}};
    return UpdateRegistryFromResource(IDR_EVENTLOG_SOURCE, bRegister, replacements);
}

HRESULT CServiceModule::RegisterAppId(bool bService)
{
    // Deleting a service that exists and creating it again fails for as long as anyone holds a
    // handle to the old one (a setup that stopped it, a services console, a monitoring agent),
    // and would leave the class registered with no service behind it; so an existing service is
    // brought up to date where it stands.
    const ServiceUpdate update = bService ? UpdateServiceInPlace() : ServiceUpdate_NotInstalled;
    if (update == ServiceUpdate_Failed) return E_FAIL;
    // One that someone else deleted cannot be deleted again: Install waits for it to go.
    if (update == ServiceUpdate_MarkedForDeletion) m_bServiceDeletePending = true;
    if (update == ServiceUpdate_NotInstalled && !Uninstall()) return E_FAIL;
    RETURN_IF_FAILED(UpdateRegistryAppId(true));
    {
        ATL::CRegKey appId;
        RETURN_IF_WIN32_ERROR(OpenAppIdKey(appId, KEY_WRITE, KEY_READ | KEY_WRITE, true));
        appId.DeleteValue(L"LocalService");
        if (bService) {
            appId.SetStringValue(L"LocalService", m_szServiceName);
            if (!Install()) return E_FAIL;
        }
    }
    ATL::CRegKey appId;
    RETURN_IF_WIN32_ERROR(OpenAppIdKey(appId, KEY_WRITE, KEY_READ | KEY_WRITE, true));
    appId.DeleteValue(L"ServiceParameters");
    if (bService) {
        RETURN_IF_WIN32_ERROR(appId.SetStringValue(L"ServiceParameters", L"/ComService"));
    }
    return S_OK;
}

HRESULT CServiceModule::UnregisterAppId()
{
    {
        ATL::CRegKey appId;
        RETURN_IF_WIN32_ERROR(OpenAppIdKey(appId, KEY_WRITE, KEY_WRITE, false));
        appId.DeleteValue(L"ServiceParameters");
    }
    if (!Uninstall()) return E_FAIL;
    {
        ATL::CRegKey appId;
        RETURN_IF_WIN32_ERROR(OpenAppIdKey(appId, KEY_WRITE, KEY_WRITE, false));
        appId.DeleteValue(L"LocalService");
    }
    return UpdateRegistryAppId(false);
}

HRESULT CServiceModule::RegisterServer()
{
    for (ATL::_ATL_OBJMAP_ENTRY* entry = GetObjectMap(); entry->pclsid; ++entry)
        RETURN_IF_FAILED(UpdateRegistryFromResource(entry->nRegistryResourceId, true));
    return RegisterModuleTypeLib();
}

HRESULT CServiceModule::UnregisterServer()
{
    for (ATL::_ATL_OBJMAP_ENTRY* entry = GetObjectMap(); entry->pclsid; ++entry)
        RETURN_IF_FAILED(UpdateRegistryFromResource(entry->nRegistryResourceId, false));
    return UnregisterModuleTypeLib();
}

void CServiceModule::ShowServiceManagerFailure(const wchar_t* text)
{
    // Written before the box, which may wait for a person who is not there, and with the reason
    // the box leaves out.
    ReportCommandLineFailure(text, HResultFromWin32(static_cast<long>(::GetLastError())));
    ::MessageBoxW(nullptr, text, m_szServiceName, MB_OK);
}

BOOL CServiceModule::IsInstalled()
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return FALSE;
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), m_szServiceName, SERVICE_QUERY_CONFIG));
    return service ? TRUE : FALSE;
}

BOOL CServiceModule::Install()
{
    // A service this process deleted can still be opened while it goes, and would pass for
    // installed; it is never taken for the new one.
    if (!m_bServiceDeletePending && IsInstalled()) return TRUE;
    std::wstring path;
    if (FAILED(GetModulePath(path))) return FALSE;
    // Quoted, so that a path with spaces cannot be read as a shorter program plus arguments.
    const std::wstring binaryPath = L"\"" + path + L"\"";

    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ShowServiceManagerFailure(L"Could not open Service Manager");
        return FALSE;
    }
    // If the old service is still there when the time is up, creation fails below (1072, marked
    // for deletion) and says so.
    if (m_bServiceDeletePending && WaitForServiceToGo(manager.Get(), m_szServiceName, kDeletedServiceWaitMs))
        m_bServiceDeletePending = false;
    System::ScopedServiceHandle service(
        ::CreateServiceW(manager.Get(), m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         binaryPath.c_str(), nullptr, nullptr, kServiceDependencies, nullptr, nullptr));
    if (!service) {
        manager.Close();
        ShowServiceManagerFailure(L"Could not start service");
        return FALSE;
    }
    return TRUE;
}

BOOL CServiceModule::Uninstall()
{
    if (!IsInstalled()) return TRUE;
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ShowServiceManagerFailure(L"Could not open Service Manager");
        return FALSE;
    }
    System::ScopedServiceHandle service(
        ::OpenServiceW(manager.Get(), m_szServiceName, SERVICE_STOP | DELETE));
    if (!service) {
        manager.Close();
        ShowServiceManagerFailure(L"Could not open service");
        return FALSE;
    }
    if (!RequestServiceStop(service.Get())) ShowServiceManagerFailure(L"Could not stop service");
    const BOOL deleted = ::DeleteService(service.Get());
    const DWORD error = deleted ? ERROR_SUCCESS : ::GetLastError();
    // Our own handle would keep a deleted service in the database: it goes before any wait.
    service.Close();
    if (!deleted && error == ERROR_SERVICE_MARKED_FOR_DELETE) {
        // Deleted already (by an /UnregServer just before, or a setup), and still stopping or held
        // open by someone: it goes by itself, which is all this step wants, so give it the time the
        // creation gives it.
        LOG_INFO(L"Service: the service is already marked for deletion; waiting for it to go");
        if (WaitForServiceToGo(manager.Get(), m_szServiceName, kDeletedServiceWaitMs)) return TRUE;
        ::SetLastError(error);
    }
    manager.Close();
    if (!deleted) {
        ShowServiceManagerFailure(L"Could not delete service");
        return FALSE;
    }
    m_bServiceDeletePending = true;
    return TRUE;
}

CServiceModule::ServiceUpdate CServiceModule::UpdateServiceInPlace()
{
    if (m_bServiceDeletePending || !IsInstalled()) return ServiceUpdate_NotInstalled;
    std::wstring path;
    if (FAILED(GetModulePath(path))) return ServiceUpdate_Failed;
    const std::wstring binaryPath = L"\"" + path + L"\"";

    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ShowServiceManagerFailure(L"Could not open Service Manager");
        return ServiceUpdate_Failed;
    }
    System::ScopedServiceHandle service(::OpenServiceW(
        manager.Get(), m_szServiceName, SERVICE_STOP | SERVICE_CHANGE_CONFIG | WRITE_DAC | WRITE_OWNER));
    if (!service) {
        manager.Close();
        ShowServiceManagerFailure(L"Could not open service");
        return ServiceUpdate_Failed;
    }
    // As before a deletion: the running process goes, and the next start runs the new executable.
    if (!RequestServiceStop(service.Get())) ShowServiceManagerFailure(L"Could not stop service");

    // Every value the creation gives, so that what an earlier version or an administrator changed
    // ends the same as on a machine where the service is new: an empty group clears it, the
    // LocalSystem account with an empty password restores the account.
    if (!::ChangeServiceConfigW(service.Get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, binaryPath.c_str(), L"", nullptr, kServiceDependencies,
                                L"LocalSystem", L"", m_szServiceName)) {
        const DWORD error = ::GetLastError();
        // Someone deleted it and still holds it: only the old way, a creation once it has gone,
        // can give the machine its service back.
        if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
            LOG_WARNING(L"Service: the service is marked for deletion; it is created again once it has gone");
            return ServiceUpdate_MarkedForDeletion;
        }
        ShowServiceManagerFailure(L"Could not update service");
        return ServiceUpdate_Failed;
    }
    // The creation sets no description and no failure actions, and gives the service's object the
    // manager's default access list: a list an administrator widened (users allowed to change the
    // configuration, the program a LocalSystem service runs) would otherwise outlive every upgrade.
    if (!ResetServiceOptionalConfig(service.Get()) || !ResetServiceSecurity(service.Get())) {
        ShowServiceManagerFailure(L"Could not update service");
        return ServiceUpdate_Failed;
    }
    LOG_INFO(L"Service: the existing service was updated in place");
    return ServiceUpdate_Updated;
}
