#include "jobs/JobThread.h"

#include "foundation/logging/Logging.h"
#include "platform/atl/CComGITPtr.h"

namespace Jobs {

HRESULT HandOverJobDispatch(IUnknown* job, DWORD* cookie)
{
    *cookie = 0;
    ATL::CComPtr<IDispatch> dispatch;
    HRESULT hr = job->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr)) return hr;
    ATL::CComGITPtr<IDispatch> git;
    hr = git.Attach(dispatch);
    if (FAILED(hr)) return hr;
    *cookie = git.Detach();
    return S_OK;
}

HRESULT TakeJobDispatch(DWORD cookie, ATL::CComPtr<IDispatch>& job, const wchar_t* noInterfaceLine)
{
    ATL::CComGITPtr<IDispatch> git(cookie);
    const HRESULT hr = git.CopyTo(&job);
    git.Revoke();
    if (FAILED(hr)) return hr;
    if (!job) {
        LOG_ERROR(L"%s", noInterfaceLine);
        return E_POINTER;
    }
    return S_OK;
}

void RevokeJobDispatch(DWORD cookie)
{
    ATL::CComGITPtr<IDispatch> git(cookie);
    git.Revoke();
}

HRESULT PutJobProperty(IDispatch* job, const wchar_t* name, long value)
{
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = job->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) return hr;
    VARIANTARG argument;
    ::VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&argument, &named, 1, 1};
    return job->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                       nullptr);
}

DWORD WaitInApartment(HANDLE handle, DWORD milliseconds)
{
    DWORD index = 0;
    const HRESULT hr = ::CoWaitForMultipleHandles(0, milliseconds, 1, &handle, &index);
    if (hr == RPC_S_CALLPENDING) return WAIT_TIMEOUT;
    if (FAILED(hr)) return WAIT_FAILED;
    return WAIT_OBJECT_0 + index;
}

}  // namespace Jobs
