#include "support/UpdaterClient.h"

#include <ocidl.h>

#include "platform/system/HResult.h"

namespace TestSupport {

STDMETHODIMP UpdaterEventSink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, DIID__IWelkoUpdaterEvents))
        return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) UpdaterEventSink::Release()
{
    const LONG count = ::InterlockedDecrement(&m_refs);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

STDMETHODIMP UpdaterEventSink::GetTypeInfoCount(UINT* count)
{
    if (count) *count = 0;
    return S_OK;
}

STDMETHODIMP UpdaterEventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP UpdaterEventSink::Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                      EXCEPINFO*, UINT*)
{
    long value = -1;
    if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4) value = params->rgvarg[0].lVal;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({dispid, value});
    }
    return m_failCalls ? E_FAIL : S_OK;
}

std::vector<ReceivedEvent> UpdaterEventSink::Events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<long> UpdaterEventSink::States() const
{
    std::vector<long> states;
    for (const auto& e : Events())
        if (e.dispid == 1) states.push_back(e.value);
    return states;
}

bool UpdaterEventSink::HasState(long state) const
{
    for (long s : States())
        if (s == state) return true;
    return false;
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (done()) return true;
        const DWORD elapsed = ::GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(50, timeoutMs - elapsed), QS_ALLINPUT);
    }
}

UpdaterConnection ConnectUpdater(bool failingSink)
{
    UpdaterConnection c;
    c.activation = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                      reinterpret_cast<void**>(&c.updater));
    if (FAILED(c.activation)) return c;
    ATL::CComPtr<IConnectionPointContainer> container;
    c.advise = c.updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(c.advise)) return c;
    ATL::CComPtr<IConnectionPoint> point;
    c.advise = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point);
    if (FAILED(c.advise)) return c;
    c.sink = new UpdaterEventSink(failingSink);
    c.advise = point->Advise(static_cast<IDispatch*>(c.sink.p), &c.cookie);
    return c;
}

HRESULT DisconnectUpdater(UpdaterConnection& c)
{
    if (!c.updater) return S_FALSE;
    ATL::CComPtr<IConnectionPointContainer> container;
    RETURN_IF_FAILED(
        c.updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    ATL::CComPtr<IConnectionPoint> point;
    RETURN_IF_FAILED(container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point));
    const HRESULT hr = point->Unadvise(c.cookie);
    c.updater.Release();
    return hr;
}

}  // namespace TestSupport
