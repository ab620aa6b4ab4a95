// What the four parts of bench_download share: the clock, the medians, the client with its sink,
// the benchmark's own BITS jobs and the measuring in turns; and the four parts themselves.
#pragma once

#include <windows.h>
#include <bits.h>
#include <ocidl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"

namespace BenchDownload {

extern const wchar_t kServiceName[];
const int kPollRounds = 7;

double Seconds();
double Median(std::vector<double> values);

// Pumps this thread's messages, so that COM delivers the events, until done() or timeoutMs.
template <typename Done>
bool PumpUntil(Done done, DWORD timeoutMs)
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
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(10, timeoutMs - elapsed), QS_ALLINPUT);
    }
}

// The client's sink: notes when the first DownloadStateChange with each value arrived.
class EventSink : public IDispatch {
public:
    virtual ~EventSink() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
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
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override
    {
        const LONG count = ::InterlockedDecrement(&m_refs);
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        const double now = Seconds();
        if (dispid != 1 || !params || params->cArgs != 1 || params->rgvarg[0].vt != VT_I4) return S_OK;
        const long state = params->rgvarg[0].lVal;
        if (state >= 0 && state < 4 && m_stateTime[state] == 0) m_stateTime[state] = now;
        return S_OK;
    }

    void Reset() { std::fill(std::begin(m_stateTime), std::end(m_stateTime), 0.0); }
    double StateTime(long state) const { return m_stateTime[state]; }

private:
    LONG m_refs = 0;
    double m_stateTime[4] = {};
};

struct Client {
    ATL::CComPtr<IWelkoUpdater> updater;
    ATL::CComPtr<IConnectionPoint> point;
    ATL::CComPtr<EventSink> sink;
    DWORD cookie = 0;
};

HRESULT Connect(Client* client);
void Disconnect(Client* client);

// The port of the local update server, from WELKO_UPDATE_PORT.
std::wstring UpdatePort();

struct BenchJob {
    ATL::CComPtr<IBackgroundCopyJob> job;
    GUID id = GUID_NULL;
    std::wstring file;
};

// A job of the benchmark's own, never resumed: only there to be walked over.
HRESULT AddBenchJob(IBackgroundCopyManager* manager, std::vector<BenchJob>* jobs);
// How many jobs of every user BITS holds; 0 when it cannot be asked.
ULONG CountBitsJobs();

struct Figure {
    const char* label;
    std::function<HRESULT()> poll;
    int polls = 0;
    std::vector<double> rounds;
};

// Rounds of about half a second of polls each, the figures taking turns so that the machine's load
// touches them alike.
HRESULT MeasureInTurns(std::vector<Figure>& figures);

// (1) One poll of the event thread, by the four ways of asking, with 1, 10 and 50 jobs in BITS.
HRESULT MeasurePoll();
// (2) CPU time per second of the service, the BITS host and the wineserver with 1, 10 and 50
// connected clients.
HRESULT MeasureServiceCpu(const char* label);
// (3) From BITS's TRANSFERRED to the client's DownloadStateChange(2). The client stays connected
// afterwards, with the last download still recorded.
HRESULT MeasureDownloadLatency(Client& client);
// (4) Activation of the updater against the bare LocalService COM server.
HRESULT RegisterBareServer();
void RemoveBareServer();
HRESULT ActivateBare();
HRESULT MeasureActivation(const char* label);

}  // namespace BenchDownload
