// ATL's CComTypeInfoHolder: loads the type information of one interface on first use and serves
// IDispatch from it. By default the library comes from the registry (LoadRegTypeLib with the
// holder's library identifier and version); a holder for a library that is never registered
// derives from this one and overrides LoadTypeLibrary.
//
// For a dual interface the library's entry for the IID is the dispatch half; the holder keeps
// the vtable half (GetRefTypeOfImplType(-1)) because ITypeInfo::Invoke calls through the vtable.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "platform/atl/CComCriticalSection.h"

namespace ATL {

class CComTypeInfoHolder {
public:
    CComTypeInfoHolder(const GUID* pguid, const GUID* plibid, WORD wMajor, WORD wMinor) noexcept
        : m_pguid(pguid), m_plibid(plibid), m_wMajor(wMajor), m_wMinor(wMinor)
    {
    }
    virtual ~CComTypeInfoHolder();
    CComTypeInfoHolder(const CComTypeInfoHolder&) = delete;
    CComTypeInfoHolder& operator=(const CComTypeInfoHolder&) = delete;

    // The interface's type information (the caller releases it), loaded on first use.
    HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo);
    HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** ppInfo);
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
    // pThis is the interface pointer whose vtable the type information describes.
    HRESULT Invoke(IDispatch* pThis, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

    // Drops the cached type information; the next call loads it again.
    void Clear();

protected:
    virtual HRESULT LoadTypeLibrary(LCID lcid, ITypeLib** ppLib);

    const GUID* m_pguid;
    const GUID* m_plibid;
    WORD m_wMajor;
    WORD m_wMinor;

private:
    CComAutoCriticalSection m_lock;  // guards m_pInfo: one holder serves every object of its interface
    ITypeInfo* m_pInfo = nullptr;    // one reference while set
};

}  // namespace ATL
