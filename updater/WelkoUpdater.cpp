#include "updater/WelkoUpdater.h"

#include "foundation/logging/Logging.h"
#include "platform/system/HResult.h"

HRESULT CWelkoUpdater::FinalConstruct()
{
    if (m_pDownloadJob) return S_OK;
    ATL::CComObject<CBitsDownloadJob>* downloadJob = nullptr;
    RETURN_IF_FAILED(ATL::CComObject<CBitsDownloadJob>::CreateInstance(&downloadJob));
    m_pDownloadJob = downloadJob;
    if (!m_pJobSink) {
        ATL::CComObject<CWelkoUpdaterJobSink>* sink = nullptr;
        RETURN_IF_FAILED(ATL::CComObject<CWelkoUpdaterJobSink>::CreateInstance(&sink));
        m_pJobSink = sink;
    }
    return m_pJobSink->Connect(this, m_pDownloadJob->GetUnknown());
}

void CWelkoUpdater::FinalRelease()
{
    if (m_pJobSink) {
        // The sink refers back to this object without a reference. If the job refuses to let it
        // go it stays connected; it must then never call this object again.
        if (FAILED(m_pJobSink->Disconnect())) m_pJobSink->Detach();
        m_pJobSink.Release();
    }
    m_pDownloadJob.Release();
    m_pLaunchJob.Release();
}

STDMETHODIMP CWelkoUpdater::InterfaceSupportsErrorInfo(REFIID riid)
{
    return IsEqualIID(riid, IID_IWelkoUpdater) ? S_OK : S_FALSE;
}

STDMETHODIMP CWelkoUpdater::BeginDownload()
{
    LOG_TRACE(L"Updater: BeginDownload");
    return m_pDownloadJob->Start();
}

STDMETHODIMP CWelkoUpdater::CancelDownload()
{
    LOG_TRACE(L"Updater: CancelDownload");
    return m_pDownloadJob->Cancel();
}

STDMETHODIMP CWelkoUpdater::get_DownloadState(EnumJobState* pValue)
{
    if (!pValue) return E_POINTER;
    RETURN_IF_FAILED(m_pDownloadJob->get_State(pValue));
    LOG_TRACE(L"Updater: get download state=%d", *pValue);
    return S_OK;
}

void CWelkoUpdater::OnJobStateChange(EnumJobState value)
{
    Fire_DownloadStateChange(value);
}

void CWelkoUpdater::OnJobProgressChange(long value)
{
    Fire_DownloadProgressChange(value);
}
