// ATL's IDispatchImpl: IDispatch of a dual interface IFace, served from the type information of
// one process-wide Holder per interface and library (shared by every class that uses the same
// template arguments).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "platform/atl/CComTypeInfoHolder.h"

namespace ATL {

template <class IFace, const IID* piid, const GUID* plibid, WORD wMajor = 1, WORD wMinor = 0,
          class Holder = CComTypeInfoHolder>
class IDispatchImpl : public IFace {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override
    {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT itinfo, LCID lcid, ITypeInfo** ppInfo) override
    {
        return _tih.GetTypeInfo(itinfo, lcid, ppInfo);
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override
    {
        return _tih.GetIDsOfNames(riid, names, count, lcid, ids);
    }
    STDMETHOD(Invoke)
    (DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
     UINT* argErr) override
    {
        return _tih.Invoke(static_cast<IFace*>(this), id, riid, lcid, flags, params, result, excepInfo,
                           argErr);
    }

    static Holder _tih;
};

template <class IFace, const IID* piid, const GUID* plibid, WORD wMajor, WORD wMinor, class Holder>
Holder IDispatchImpl<IFace, piid, plibid, wMajor, wMinor, Holder>::_tih(piid, plibid, wMajor, wMinor);

}  // namespace ATL
