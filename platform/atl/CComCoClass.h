// ATL's CComCoClass: the class identifier of a COM class, its creator for the object map, and
// Error, which raises COM error information on the calling thread with the class as its source.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "platform/atl/CComObject.h"

namespace ATL {

// Sets the thread's error information: description = string resource nID of hInst (at most 1024
// characters), source = the ProgID of clsid when one is registered, interface iid. Returns hRes,
// or when hRes is 0 the HRESULT of severity error, FACILITY_ITF and code nID.
HRESULT AtlSetErrorInfo(const CLSID& clsid, UINT nID, const IID& iid, HRESULT hRes, HINSTANCE hInst);

template <class T, const CLSID* pclsid>
class CComCoClass {
public:
    using _CreatorClass = CComCreator<CComObject<T>>;

    static const CLSID& GetObjectCLSID() { return *pclsid; }

    static HRESULT Error(UINT nID, const IID& iid = GUID_NULL, HRESULT hRes = 0,
                         HINSTANCE hInst = ::GetModuleHandleW(nullptr))
    {
        return AtlSetErrorInfo(*pclsid, nID, iid, hRes, hInst);
    }
};

}  // namespace ATL
