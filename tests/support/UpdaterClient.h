// A client of the updater class in the test process: activates it through COM, connects an event
// sink that records what arrives, and pumps messages while it waits.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"

namespace TestSupport {

struct ReceivedEvent {
    DISPID dispid;  // 1 DownloadStateChange, 2 DownloadProgressChange
    long value;
};

// The client's sink for _IWelkoUpdaterEvents. failCalls makes every event call fail, as a broken
// client would.
class UpdaterEventSink : public IDispatch {
public:
    explicit UpdaterEventSink(bool failCalls = false) : m_failCalls(failCalls) {}
    virtual ~UpdaterEventSink() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(GetTypeInfoCount)(UINT* count) override;
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override;
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    std::vector<ReceivedEvent> Events() const;
    std::vector<long> States() const;
    bool HasState(long state) const;

private:
    LONG m_refs = 0;
    bool m_failCalls;
    mutable std::mutex m_mutex;
    std::vector<ReceivedEvent> m_events;
};

// Pumps this thread's messages (so that COM delivers the events) until done() or timeoutMs.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

// An activated updater with one sink connected.
struct UpdaterConnection {
    ATL::CComPtr<IWelkoUpdater> updater;
    ATL::CComPtr<UpdaterEventSink> sink;
    DWORD cookie = 0;
    HRESULT activation = E_FAIL;
    HRESULT advise = E_FAIL;
};
UpdaterConnection ConnectUpdater(bool failingSink = false);
HRESULT DisconnectUpdater(UpdaterConnection& connection);

}  // namespace TestSupport
