// A LocalService COM server with nothing behind it, the floor that bench_download sets the
// updater's activation against: a service whose service thread registers one class object and
// runs a message loop, and whose objects answer IUnknown and IDispatch and nothing else but
// IWelkoUpdater, whose calls do nothing (DownloadState is always none): a client that asks for that
// interface has it served through the stub that COM builds from the updater's type library, as the
// service's clients have, once the type library is registered. It sets no COM security and touches
// neither the registry nor BITS. bench_download registers it (the service, the class and its AppID)
// in the benchmark's throwaway prefix; so does bench/soak.sh.
#include <windows.h>
#include <objbase.h>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "bench/BareComServer.h"

namespace {

DWORD g_serviceThreadId = 0;
SERVICE_STATUS_HANDLE g_status = nullptr;

class BareObject : public IWelkoUpdater {
public:
    virtual ~BareObject() = default;
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, IID_IWelkoUpdater))
            return E_NOINTERFACE;
        *ppv = static_cast<IWelkoUpdater*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override
    {
        const LONG count = ::InterlockedDecrement(&m_refs);
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    STDMETHOD(BeginDownload)() override { return E_NOTIMPL; }
    STDMETHOD(CancelDownload)() override { return E_NOTIMPL; }
    STDMETHOD(InstallUpdate)(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHOD(get_DownloadState)(EnumJobState* value) override
    {
        if (!value) return E_POINTER;
        *value = JobState_None;
        return S_OK;
    }

private:
    LONG m_refs = 0;
};

// Lives as long as the service thread's registration of it.
class BareFactory : public IClassFactory {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ATL::CComPtr<BareObject> object(new BareObject());
        return object->QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

// Revokes the class object on scope exit.
class ScopedClassRegistration {
public:
    ScopedClassRegistration(IUnknown* factory)
    {
        m_result = ::CoRegisterClassObject(BenchBare::kClsid, factory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &m_cookie);
    }
    ~ScopedClassRegistration()
    {
        if (SUCCEEDED(m_result)) ::CoRevokeClassObject(m_cookie);
    }
    ScopedClassRegistration(const ScopedClassRegistration&) = delete;
    ScopedClassRegistration& operator=(const ScopedClassRegistration&) = delete;
    HRESULT Result() const { return m_result; }

private:
    HRESULT m_result = E_FAIL;
    DWORD m_cookie = 0;
};

void Report(DWORD state, DWORD exitCode = NO_ERROR)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
    ::SetServiceStatus(g_status, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*)
{
    if (control != SERVICE_CONTROL_STOP)
        return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    Report(SERVICE_STOP_PENDING);
    ::PostThreadMessageW(g_serviceThreadId, WM_QUIT, 0, 0);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*)
{
    // The queue first: the stop posts to it.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    g_serviceThreadId = ::GetCurrentThreadId();
    g_status = ::RegisterServiceCtrlHandlerExW(BenchBare::kServiceName, Handler, nullptr);
    if (!g_status) return;
    System::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
    if (!com.Succeeded()) {
        Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
        return;
    }
    {
        BareFactory factory;
        ScopedClassRegistration registration(&factory);
        if (SUCCEEDED(registration.Result())) {
            Report(SERVICE_RUNNING);
            while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
        }
    }
    // Left before the stop is reported: the process may end at any moment after.
    com.Uninitialize();
    Report(SERVICE_STOPPED);
}

}  // namespace

int main()
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(BenchBare::kServiceName), ServiceMain},
                                    {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
