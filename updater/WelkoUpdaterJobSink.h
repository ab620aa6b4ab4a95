// The sink that hears the download job's events and passes them to the updater as plain calls.
// It does not keep the updater alive; while connected, the job and the sink hold each other, and
// only Disconnect breaks that cycle.
#pragma once

#include <windows.h>

#include "UpdaterLib.h"
#include "jobs/JobIds.h"
#include "platform/atl/CComCoClass.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/IDispEventSimpleImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "platform/atl/Module.h"
#include "updater/WelkoUpdaterJobMonitor.h"

class CWelkoUpdaterJobSink
    : public ATL::CComCoClass<CWelkoUpdaterJobSink, &CLSID_WelkoUpdaterJobSink>,
      public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
      public ATL::IDispatchImpl<IDispatch, &IID_IDispatch, &ATL::CAtlModule::m_libid, 1, 0>,
      public ATL::IDispEventSimpleImpl<1, CWelkoUpdaterJobSink, &DIID__IWelkoUpdaterJobEvents> {
public:
    BEGIN_COM_MAP(CWelkoUpdaterJobSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    BEGIN_SINK_MAP(CWelkoUpdaterJobSink)
    SINK_ENTRY_INFO(1, DIID__IWelkoUpdaterJobEvents, 1, &CWelkoUpdaterJobSink::HandleJobStateChange,
                    &kEventInfo)
    SINK_ENTRY_INFO(1, DIID__IWelkoUpdaterJobEvents, 2, &CWelkoUpdaterJobSink::HandleJobProgressChange,
                    &kEventInfo)
    END_SINK_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    HRESULT Connect(CWelkoUpdaterJobMonitor* monitor, IUnknown* job);
    HRESULT Disconnect();

    void __stdcall HandleJobStateChange(EnumJobState value);
    void __stdcall HandleJobProgressChange(long value);

    bool IsConnected() const { return m_bConnected; }

    // Forgets the monitor without touching the job: for an updater that goes away while the job
    // still holds this sink, so that no event reaches the destroyed updater.
    void Detach() { m_pMonitor = nullptr; }

private:
    static const ATL::_ATL_FUNC_INFO kEventInfo;

    CWelkoUpdaterJobMonitor* m_pMonitor = nullptr;
    ATL::CComPtr<IUnknown> m_pJob;  // the job connected to, while set
    bool m_bConnected = false;
};
