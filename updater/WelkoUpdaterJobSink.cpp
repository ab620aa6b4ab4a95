#include "updater/WelkoUpdaterJobSink.h"

#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"

// Both events: __stdcall, no result, one VT_I4 argument.
const ATL::_ATL_FUNC_INFO CWelkoUpdaterJobSink::kEventInfo = {CC_STDCALL, VT_EMPTY, 1, {VT_I4}};

HRESULT CWelkoUpdaterJobSink::FinalConstruct()
{
    m_pMonitor = nullptr;
    m_bConnected = false;
    return S_OK;
}

void CWelkoUpdaterJobSink::FinalRelease()
{
    // No unadvise here: a connected job would hold this sink, so it cannot be going away.
    m_pJob.Release();
}

HRESULT CWelkoUpdaterJobSink::Connect(CWelkoUpdaterJobMonitor* monitor, IUnknown* job)
{
    if (!monitor || !job) return E_POINTER;
    RETURN_IF_FAILED(Disconnect());
    RETURN_IF_FAILED(job->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&m_pJob)));
    RETURN_IF_FAILED(DispEventAdvise(m_pJob));
    m_pMonitor = monitor;
    m_bConnected = true;
    return S_OK;
}

HRESULT CWelkoUpdaterJobSink::Disconnect()
{
    if (m_bConnected) {
        const HRESULT hr = DispEventUnadvise(m_pJob);
        m_dwEventCookie = ATL::kDispEventNoCookie;
        RETURN_IF_FAILED(hr);
        m_bConnected = false;
    }
    m_pJob.Release();
    m_pMonitor = nullptr;
    return S_OK;
}

void __stdcall CWelkoUpdaterJobSink::HandleJobStateChange(EnumJobState value)
{
    if (m_pMonitor) m_pMonitor->OnJobStateChange(value);
}

void __stdcall CWelkoUpdaterJobSink::HandleJobProgressChange(long value)
{
    if (m_pMonitor) m_pMonitor->OnJobProgressChange(value);
}
