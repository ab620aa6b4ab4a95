#include "platform/atl/ClassFactory.h"

#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/atl/Module.h"

namespace ATL {

STDMETHODIMP CComClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CComClassFactory::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CComClassFactory::Release()
{
    const LONG count = ::InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

STDMETHODIMP CComClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    if (!m_pfnCreateInstance) return E_NOTIMPL;
    return m_pfnCreateInstance(riid, ppv);
}

STDMETHODIMP CComClassFactory::LockServer(BOOL fLock)
{
    if (!_pAtlModule) return E_UNEXPECTED;
    if (fLock)
        _pAtlModule->Lock();
    else
        _pAtlModule->Unlock();
    return S_OK;
}

HRESULT AtlRegisterClassObjects(_ATL_OBJMAP_ENTRY* map, DWORD context, DWORD flags)
{
    HRESULT hr = S_FALSE;
    for (_ATL_OBJMAP_ENTRY* entry = map; entry && entry->pclsid; ++entry) {
        CComPtr<IUnknown> factory(
            static_cast<IClassFactory*>(new CComClassFactory(entry->pfnCreateInstance)));
        hr = ::CoRegisterClassObject(*entry->pclsid, factory, context, flags, &entry->dwRegister);
        if (FAILED(hr)) {
            entry->dwRegister = 0;
            return hr;
        }
        entry->pCF = factory.Detach();  // released by AtlRevokeClassObjects
    }
    return hr;
}

HRESULT AtlRevokeClassObjects(_ATL_OBJMAP_ENTRY* map)
{
    for (_ATL_OBJMAP_ENTRY* entry = map; entry && entry->pclsid; ++entry) {
        if (entry->dwRegister == 0) continue;
        RETURN_IF_FAILED(::CoRevokeClassObject(entry->dwRegister));
        entry->dwRegister = 0;
        CComPtr<IUnknown> factory;
        factory.Attach(entry->pCF);
        entry->pCF = nullptr;
    }
    return S_OK;
}

}  // namespace ATL
