#include "support/UpdaterClient.h"

#include <ocidl.h>

#include "platform/system/HResult.h"

namespace TestSupport {

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, DWORD pollMs)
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
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(pollMs, timeoutMs - elapsed), QS_ALLINPUT);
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
    // A failing sink answers every event call with a failure, as a broken client would.
    c.sink = RecordingSink::New(DIID__IWelkoUpdaterEvents, failingSink ? E_FAIL : S_OK);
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
