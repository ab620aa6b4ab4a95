// welko-client: a command-line client of the update service, for people who use or develop it.
//
//   welko-client state       prints the download's state
//   welko-client download    starts the download and prints its events until it ends
//   welko-client cancel      cancels the download
//
// It activates the updater class like any client (the service starts on demand) and prints what
// the service reports. Exit code 0 on success; otherwise the failing HRESULT.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <cwchar>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"

namespace {

const wchar_t* StateName(long state)
{
    switch (state) {
        case JobState_None:
            return L"none";
        case JobState_Running:
            return L"running";
        case JobState_Finished:
            return L"finished";
        case JobState_Error:
            return L"error";
        default:
            return L"?";
    }
}

// Prints the updater's events; remembers the last state.
class Sink : public IDispatch {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, DIID__IWelkoUpdaterEvents)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }  // lives in main's frame
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        const long value = params && params->cArgs == 1 ? params->rgvarg[0].lVal : -1;
        if (dispid == 1) {
            m_state = value;
            wprintf(L"  state: %ls\n", StateName(value));
        } else if (dispid == 2) {
            wprintf(L"  progress: %ld%%\n", value);
        }
        fflush(stdout);
        return S_OK;
    }
    long m_state = -1;
    ULONG m_refs = 0;
};

int Fail(const wchar_t* what, HRESULT hr)
{
    wprintf(L"welko-client: %ls failed [0x%lx]\n", what, static_cast<unsigned long>(hr));
    return static_cast<int>(hr);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const wchar_t* command = argc > 1 ? argv[1] : L"state";
    if (FAILED(::CoInitialize(nullptr))) return 1;
    ATL::CComPtr<IWelkoUpdater> updater;
    HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                    reinterpret_cast<void**>(&updater));
    if (FAILED(hr)) return Fail(L"activating the updater", hr);

    int result = 0;
    if (wcscmp(command, L"state") == 0) {
        EnumJobState state = JobState_None;
        hr = updater->get_DownloadState(&state);
        if (FAILED(hr)) return Fail(L"DownloadState", hr);
        wprintf(L"download state: %ls\n", StateName(state));
    } else if (wcscmp(command, L"cancel") == 0) {
        hr = updater->CancelDownload();
        if (FAILED(hr)) return Fail(L"CancelDownload", hr);
        wprintf(L"download cancelled\n");
    } else if (wcscmp(command, L"download") == 0) {
        ATL::CComPtr<IConnectionPointContainer> container;
        ATL::CComPtr<IConnectionPoint> point;
        Sink sink;
        DWORD cookie = 0;
        hr = updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point);
        if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
        if (FAILED(hr)) return Fail(L"connecting to the updater's events", hr);
        hr = updater->BeginDownload();
        if (FAILED(hr)) {
            result = Fail(L"BeginDownload", hr);
        } else {
            // Events arrive through this thread's messages; five minutes at most.
            const DWORD start = ::GetTickCount();
            while (sink.m_state != JobState_Finished && sink.m_state != JobState_Error &&
                   ::GetTickCount() - start < 300000) {
                MSG msg;
                while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
                ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            }
            wprintf(L"download %ls\n", sink.m_state == JobState_Finished ? L"finished" : L"did not finish");
            if (sink.m_state != JobState_Finished) result = 2;
        }
        point->Unadvise(cookie);
    } else {
        wprintf(L"usage: welko-client state | download | cancel\n");
        result = 1;
    }
    updater.Release();
    ::CoUninitialize();
    return result;
}
