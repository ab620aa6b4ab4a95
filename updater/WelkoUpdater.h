// The one class that clients create. It does no work of its own: each object owns a download
// job and a sink connected to it, forwards the download calls to the job and passes the job's
// events on to its own clients.
#pragma once

#include <windows.h>

#include "ServiceLib.h"
#include "jobs/BitsDownloadJob.h"
#include "jobs/LaunchInstallerJob.h"
#include "platform/atl/CComCoClass.h"
#include "platform/atl/CComObject.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/CString.h"
#include "platform/atl/FireEvent.h"
#include "platform/atl/IConnectionPointContainerImpl.h"
#include "platform/atl/IConnectionPointImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "updater/ClientSinkRelay.h"
#include "updater/WelkoUpdaterJobMonitor.h"
#include "updater/WelkoUpdaterJobSink.h"

// Fires the updater's events to its clients, ignoring what they answer.
template <class T>
class CProxy_IWelkoUpdaterEvents
    : public ATL::IConnectionPointImpl<T, &DIID__IWelkoUpdaterEvents, ATL::CComDynamicUnkArray> {
    using Point = ATL::IConnectionPointImpl<T, &DIID__IWelkoUpdaterEvents, ATL::CComDynamicUnkArray>;

public:
    // A client's sink is stored behind a relay (updater/ClientSinkRelay.h), so that no call into a
    // client that stopped answering is made on the serving thread.
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override
    {
        if (!pdwCookie) return E_POINTER;
        *pdwCookie = 0;
        if (!pUnkSink) return E_POINTER;
        ATL::CComPtr<IUnknown> events;
        if (FAILED(pUnkSink->QueryInterface(DIID__IWelkoUpdaterEvents, reinterpret_cast<void**>(&events))) ||
            !events)
            return CONNECT_E_CANNOTCONNECT;
        ATL::CComPtr<IUnknown> stored;
        const HRESULT hr = ClientSinks::RelayFor(events, DIID__IWelkoUpdaterEvents, &stored);
        if (FAILED(hr)) return hr;
        return Point::Advise(stored, pdwCookie);
    }

    void Fire_DownloadStateChange(EnumJobState value) { Fire(1, static_cast<long>(value)); }
    void Fire_DownloadProgressChange(long value) { Fire(2, value); }

private:
    // What the clients answer is ignored: a failing client keeps its connection and the others
    // are called all the same.
    void Fire(DISPID dispid, long value)
    {
        ATL::FireToSinks(static_cast<T*>(this)->GetUnknown(), this->m_vec, dispid, value);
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

    // The install request's own steps (in InstallRequest.cpp).
    HRESULT GetCallerLanguage(ATL::CString& language);
    HRESULT EnsureLaunchJob();
    // Everything after the download job has handed over and acknowledged the file: the version
    // check, the parameters and the start of the installer job, under the request's claim on the
    // machine's one installer.
    HRESULT LaunchDownloadedInstaller(BSTR file, VARIANT_BOOL ShowUI, Jobs::InstallerClaim claim);
    ATL::CComObject<CLaunchInstallerJob>* LaunchJob() const { return m_pLaunchJob; }
    ATL::CComObject<CBitsDownloadJob>* DownloadJob() const { return m_pDownloadJob; }

private:
    // Released in FinalRelease, in the order it gives; the installer job is kept once made.
    ATL::CComPtr<ATL::CComObject<CLaunchInstallerJob>> m_pLaunchJob;
    ATL::CComPtr<ATL::CComObject<CBitsDownloadJob>> m_pDownloadJob;
    ATL::CComPtr<ATL::CComObject<CWelkoUpdaterJobSink>> m_pJobSink;
};
