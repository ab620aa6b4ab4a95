#include "support/UpdaterClient.h"

#include <ocidl.h>

#include <utility>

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

UpdaterConnection::UpdaterConnection(UpdaterConnection&& other) noexcept
    : updater(std::move(other.updater)),
      sink(std::move(other.sink)),
      cookie(other.cookie),
      activation(other.activation),
      advise(other.advise)
{
    other.cookie = 0;
}

UpdaterConnection::~UpdaterConnection()
{
    DisconnectUpdater(*this);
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

namespace {

HRESULT Unadvise(IWelkoUpdater* updater, DWORD cookie)
{
    ATL::CComPtr<IConnectionPointContainer> container;
    RETURN_IF_FAILED(
        updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    ATL::CComPtr<IConnectionPoint> point;
    RETURN_IF_FAILED(container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point));
    return point->Unadvise(cookie);
}

}  // namespace

HRESULT DisconnectUpdater(UpdaterConnection& c)
{
    if (!c.updater) return S_FALSE;
    HRESULT hr = S_OK;
    if (c.cookie != 0) {
        hr = Unadvise(c.updater, c.cookie);
        c.cookie = 0;
    }
    // Released whatever the unadvise gave: the updater's going releases its sinks too.
    c.updater.Release();
    if (!c.sink) return hr;
    // Only the connection's own reference is left once the service has let go of the sink.
    RecordingSink* sink = c.sink;
    const bool letGo = PumpUntil(
        [sink] {
            return ::InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&sink->m_refs), 0, 0) <= 1;
        },
        kSinkReleaseTimeoutMs);
    if (FAILED(hr)) return hr;
    return letGo ? S_OK : RPC_E_TIMEOUT;
}

}  // namespace TestSupport
