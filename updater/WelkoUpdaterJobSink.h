// The sink that hears the download job's events and passes them to the updater as plain calls.
// It does not keep the updater alive; while connected, the job and the sink hold each other, and
// only Disconnect breaks that cycle.
#pragma once

#include <windows.h>
#include <guiddef.h>

#include "UpdaterLib.h"
#include "platform/atl/CComCoClass.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/IDispEventSimpleImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "platform/atl/Module.h"
#include "updater/WelkoUpdaterJobMonitor.h"

// {03F89924-727C-4EEA-9D29-F05E281D2FCC}
DEFINE_GUID(CLSID_WelkoUpdaterJobSink, 0x03f89924, 0x727c, 0x4eea, 0x9d, 0x29, 0xf0, 0x5e, 0x28, 0x1d, 0x2f,
            0xcc);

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
    IUnknown* m_pJob = nullptr;  // one reference while set
    bool m_bConnected = false;
};
