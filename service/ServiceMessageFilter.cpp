#include "service/ServiceMessageFilter.h"

#include "foundation/logging/Logging.h"

namespace {

// The remote reference counting of COM's object exporter; no SDK library exports their identifiers.
const IID kIID_IRemUnknown = {0x00000131, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIID_IRemUnknown2 = {0x00000143, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace

DWORD IncomingCallVerdict(bool stopRequested, REFIID iid)
{
    if (!stopRequested) return SERVERCALL_ISHANDLED;
    const bool helpsToEnd = IsEqualIID(iid, kIID_IRemUnknown) || IsEqualIID(iid, kIID_IRemUnknown2) ||
                            IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IClassFactory);
    return helpsToEnd ? SERVERCALL_ISHANDLED : SERVERCALL_REJECTED;
}

STDMETHODIMP CServiceMessageFilter::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMessageFilter)) {
        *ppv = static_cast<IMessageFilter*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CServiceMessageFilter::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CServiceMessageFilter::Release()
{
    const LONG count = ::InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

STDMETHODIMP_(DWORD)
CServiceMessageFilter::HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO interfaceInfo)
{
    const bool stopRequested = m_stopRequested;
    // A call that does not say what it is for cannot be told from new work.
    const DWORD verdict =
        interfaceInfo ? IncomingCallVerdict(stopRequested, interfaceInfo->iid)
                      : static_cast<DWORD>(stopRequested ? SERVERCALL_REJECTED : SERVERCALL_ISHANDLED);
    if (verdict == SERVERCALL_REJECTED) {
        wchar_t iid[40] = L"none";
        if (interfaceInfo) ::StringFromGUID2(interfaceInfo->iid, iid, ARRAYSIZE(iid));
        LOG_TRACE(L"Service: stopping, call rejected iid=%s method=%u", iid,
                  interfaceInfo ? interfaceInfo->wMethod : 0u);
    }
    return verdict;
}

STDMETHODIMP_(DWORD) CServiceMessageFilter::RetryRejectedCall(HTASK, DWORD, DWORD)
{
    return static_cast<DWORD>(-1);
}

STDMETHODIMP_(DWORD) CServiceMessageFilter::MessagePending(HTASK, DWORD, DWORD)
{
    return PENDINGMSG_WAITDEFPROCESS;
}

ScopedMessageFilter::ScopedMessageFilter(IMessageFilter* filter) noexcept
    : m_hr(::CoRegisterMessageFilter(filter, &m_previous))
{
}

ScopedMessageFilter::~ScopedMessageFilter()
{
    if (FAILED(m_hr)) return;
    ATL::CComPtr<IMessageFilter> ours;
    ::CoRegisterMessageFilter(m_previous, &ours);
}
