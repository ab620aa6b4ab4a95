// The object map and the standard class factory of our ATL stand-in. Each class of a module is
// one map entry: its CLSID, its REGISTRY script and the function that makes one object. The
// factory makes a new object for every creation and refuses aggregation.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace ATL {

// Makes one object of a class and asks it for riid. Null in a map entry: the class is declared
// by the module but its implementation is not part of this build, and creation fails.
using _ATL_CREATORFUNC = HRESULT (*)(REFIID riid, void** ppv);

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    UINT nRegistryResourceId;
    _ATL_CREATORFUNC pfnCreateInstance;
    IUnknown* pCF;     // the class object's reference while it is registered
    DWORD dwRegister;  // CoRegisterClassObject cookie, 0 when not registered
};

class CComClassFactory : public IClassFactory {
public:
    explicit CComClassFactory(_ATL_CREATORFUNC creator) : m_pfnCreateInstance(creator) {}
    virtual ~CComClassFactory() = default;

    // IUnknown: the factory's own references take no module lock, so a registered class object
    // never keeps the server alive by itself.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

private:
    LONG m_cRef = 0;
    _ATL_CREATORFUNC m_pfnCreateInstance;
};

// Registers a class object for every map entry (stopping at the first failure) and keeps the
// cookies; S_FALSE when the map is empty.
HRESULT AtlRegisterClassObjects(_ATL_OBJMAP_ENTRY* map, DWORD context, DWORD flags);
// Revokes every registered entry, stopping at the first failure.
HRESULT AtlRevokeClassObjects(_ATL_OBJMAP_ENTRY* map);

}  // namespace ATL
