// The one class that clients create. It does no work of its own: each object owns a download
// job and a sink connected to it, forwards the download calls to the job and passes the job's
// events on to its own clients.
#pragma once

#include <windows.h>

#include "ServiceLib.h"
#include "jobs/BitsDownloadJob.h"
#include "platform/atl/CComCoClass.h"
#include "platform/atl/CComObject.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/IConnectionPointContainerImpl.h"
#include "platform/atl/IConnectionPointImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "updater/WelkoUpdaterJobMonitor.h"
#include "updater/WelkoUpdaterJobSink.h"

// Fires the updater's events to its clients, ignoring what they answer.
template <class T>
class CProxy_IWelkoUpdaterEvents
    : public ATL::IConnectionPointImpl<T, &DIID__IWelkoUpdaterEvents, ATL::CComDynamicUnkArray> {
public:
    void Fire_DownloadStateChange(EnumJobState value) { Fire(1, static_cast<long>(value)); }
    void Fire_DownloadProgressChange(long value) { Fire(2, value); }

private:
    // The number of connections is taken once and each index checked against the current number:
    // a client's Unadvise can arrive during another client's call and shrink the list.
    void Fire(DISPID dispid, long value)
    {
        const int count = this->m_vec.GetSize();
        for (int i = 0; i < count; ++i) {
            ATL::CComPtr<IUnknown> sink = i < this->m_vec.GetSize() ? this->m_vec.GetAt(i) : nullptr;
            if (!sink) continue;
            VARIANTARG argument;
            ::VariantInit(&argument);
            argument.vt = VT_I4;
            argument.lVal = value;
            DISPPARAMS params = {&argument, nullptr, 1, 0};
            static_cast<IDispatch*>(static_cast<IUnknown*>(sink))
                ->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        }
    }
};

class CWelkoUpdater : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                      public ATL::CComCoClass<CWelkoUpdater, &CLSID_WelkoUpdater>,
                      public ISupportErrorInfo,
                      public ATL::IDispatchImpl<IWelkoUpdater, &IID_IWelkoUpdater, &LIBID_ServiceLib, 1, 0>,
                      public ATL::IConnectionPointContainerImpl<CWelkoUpdater>,
                      public CProxy_IWelkoUpdaterEvents<CWelkoUpdater>,
                      public CWelkoUpdaterJobMonitor {
public:
    // IDispatch is deliberately not answered: clients reach it through IWelkoUpdater.
    BEGIN_COM_MAP(CWelkoUpdater)
    COM_INTERFACE_ENTRY(IWelkoUpdater)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CWelkoUpdater)
    CONNECTION_POINT_ENTRY(DIID__IWelkoUpdaterEvents)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

    // IWelkoUpdater
    STDMETHOD(BeginDownload)() override;
    STDMETHOD(CancelDownload)() override;
    STDMETHOD(InstallUpdate)(VARIANT_BOOL ShowUI) override;
    STDMETHOD(get_DownloadState)(EnumJobState* pValue) override;

    // CWelkoUpdaterJobMonitor
    void OnJobStateChange(EnumJobState value) override;
    void OnJobProgressChange(long value) override;

private:
    ATL::CComObject<CBitsDownloadJob>* m_pDownloadJob = nullptr;  // one reference while set
    ATL::CComObject<CWelkoUpdaterJobSink>* m_pJobSink = nullptr;  // one reference while set
};
