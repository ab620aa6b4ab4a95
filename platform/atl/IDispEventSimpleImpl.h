// ATL's IDispEventSimpleImpl: an event sink for the dispinterface *pdiid that turns each event
// into a call of a member function of T, as T's sink map declares it (BEGIN_SINK_MAP /
// SINK_ENTRY_INFO / END_SINK_MAP), with the parameter types given by an _ATL_FUNC_INFO and the
// call made through DispCallFunc.
//
// The event interface is a member object, so it answers QueryInterface for *pdiid, IDispatch
// and IUnknown on its own without entering T's interface map, while its references are T's (a
// source that holds the sink holds the object). Handlers are non-virtual __stdcall members of T
// returning nothing.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>
#include <oleauto.h>

#include <cstring>

#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/atl/CComVariant.h"

namespace ATL {

constexpr DWORD kDispEventNoCookie = 0xFEFEFEFE;
constexpr UINT kDispEventMaxParams = 8;

struct _ATL_FUNC_INFO {
    CALLCONV cc;
    VARTYPE vtReturn;
    SHORT nParams;
    VARTYPE pVarTypes[kDispEventMaxParams];
};

template <class T>
struct _ATL_EVENT_ENTRY {
    UINT nControlID;  // 0 with a null piid ends the map
    const IID* piid;
    DISPID dispid;
    void (__stdcall T::*pfn)();
    const _ATL_FUNC_INFO* pInfo;
};

// Calls a non-virtual __stdcall member function of pThis with the arguments of params (given in
// reverse order, as DISPPARAMS hold them), each converted to the type that info declares.
template <class T>
HRESULT InvokeEventHandler(T* pThis, void (__stdcall T::*pfn)(), const _ATL_FUNC_INFO* info,
                           DISPPARAMS* params, VARIANT* result)
{
    if (!info || info->nParams < 0 || static_cast<UINT>(info->nParams) > kDispEventMaxParams)
        return E_UNEXPECTED;
    const UINT count = static_cast<UINT>(info->nParams);
    if ((params ? params->cArgs : 0) != count) return DISP_E_BADPARAMCOUNT;

    // A pointer to a non-virtual member is the code address and a this-adjustment here; a
    // virtual one (odd address) would need a vtable slot, which no sink map uses.
    struct MemberPointer {
        DWORD_PTR address;
        ptrdiff_t adjustment;
    };
    static_assert(sizeof(MemberPointer) == sizeof(pfn), "unexpected member pointer layout");
    MemberPointer member;
    std::memcpy(&member, &pfn, sizeof(member));
    if (member.address & 1) return E_NOTIMPL;

    // The object is the first argument of a __stdcall member function.
    CComVariant args[kDispEventMaxParams + 1];
    VARIANTARG* argPointers[kDispEventMaxParams + 1];
    VARTYPE types[kDispEventMaxParams + 1];
    args[0].vt = sizeof(void*) == 8 ? VT_I8 : VT_I4;
    if (sizeof(void*) == 8)
        args[0].llVal = static_cast<LONGLONG>(reinterpret_cast<DWORD_PTR>(pThis) + member.adjustment);
    else
        args[0].lVal = static_cast<LONG>(reinterpret_cast<DWORD_PTR>(pThis) + member.adjustment);
    types[0] = args[0].vt;
    argPointers[0] = &args[0];
    for (UINT i = 0; i < count; ++i) {
        VARIANTARG* given = &params->rgvarg[count - 1 - i];
        RETURN_IF_FAILED(::VariantChangeType(&args[i + 1], given, 0, info->pVarTypes[i]));
        types[i + 1] = info->pVarTypes[i];
        argPointers[i + 1] = &args[i + 1];
    }
    CComVariant ignored;
    return ::DispCallFunc(nullptr, member.address, info->cc, info->vtReturn, count + 1, types, argPointers,
                          result ? result : &ignored);
}

template <UINT nID, class T, const IID* pdiid>
class IDispEventSimpleImpl {
public:
    IDispEventSimpleImpl() : m_event(this) {}
    IDispEventSimpleImpl(const IDispEventSimpleImpl&) = delete;
    IDispEventSimpleImpl& operator=(const IDispEventSimpleImpl&) = delete;

    // Connects the event interface to pUnk's connection point for *piid; the cookie must be
    // kDispEventNoCookie (not advised) beforehand.
    HRESULT DispEventAdvise(IUnknown* pUnk, const IID* piid = pdiid)
    {
        if (!pUnk || !piid) return E_POINTER;
        if (m_dwEventCookie != kDispEventNoCookie) return E_UNEXPECTED;
        CComPtr<IConnectionPoint> point;
        RETURN_IF_FAILED(FindPoint(pUnk, *piid, &point));
        DWORD cookie = 0;
        const HRESULT hr = point->Advise(&m_event, &cookie);
        RETURN_IF_FAILED(hr);
        m_dwEventCookie = cookie;
        return hr;
    }
    // Leaves the connection point; the cookie goes back to kDispEventNoCookie only on success.
    HRESULT DispEventUnadvise(IUnknown* pUnk, const IID* piid = pdiid)
    {
        if (!pUnk || !piid) return E_POINTER;
        CComPtr<IConnectionPoint> point;
        RETURN_IF_FAILED(FindPoint(pUnk, *piid, &point));
        const HRESULT hr = point->Unadvise(m_dwEventCookie);
        RETURN_IF_FAILED(hr);
        m_dwEventCookie = kDispEventNoCookie;
        return hr;
    }

    // The event interface as the source sees it.
    IDispatch* GetEventDispatch() noexcept { return &m_event; }

    DWORD m_dwEventCookie = kDispEventNoCookie;

private:
    static HRESULT FindPoint(IUnknown* pUnk, REFIID iid, IConnectionPoint** ppPoint)
    {
        CComPtr<IConnectionPointContainer> container;
        RETURN_IF_FAILED(
            pUnk->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
        return container->FindConnectionPoint(iid, ppPoint);
    }

    HRESULT Dispatch(DISPID dispid, DISPPARAMS* params, VARIANT* result)
    {
        T* self = static_cast<T*>(this);
        for (const _ATL_EVENT_ENTRY<T>* entry = T::_GetSinkMap(); entry->piid; ++entry) {
            if (entry->nControlID == nID && entry->dispid == dispid && IsEqualIID(*entry->piid, *pdiid))
                return InvokeEventHandler(self, entry->pfn, entry->pInfo, params, result);
        }
        return S_OK;
    }

    class EventDispatch : public IDispatch {
    public:
        explicit EventDispatch(IDispEventSimpleImpl* owner) : m_pOwner(owner) {}
        STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
        {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (!IsEqualIID(riid, *pdiid) && !IsEqualIID(riid, IID_IDispatch) &&
                !IsEqualIID(riid, IID_IUnknown))
                return E_NOINTERFACE;
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        STDMETHOD_(ULONG, AddRef)() override { return Owner()->AddRef(); }
        STDMETHOD_(ULONG, Release)() override { return Owner()->Release(); }
        STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override
        {
            if (!pctinfo) return E_POINTER;
            *pctinfo = 0;
            return S_OK;
        }
        STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** ppInfo) override
        {
            if (ppInfo) *ppInfo = nullptr;
            return E_NOTIMPL;
        }
        STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        STDMETHOD(Invoke)
        (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override
        {
            return m_pOwner->Dispatch(dispid, params, result);
        }

    private:
        IUnknown* Owner() { return static_cast<T*>(m_pOwner)->GetUnknown(); }
        IDispEventSimpleImpl* m_pOwner;
    };

    EventDispatch m_event;
};

}  // namespace ATL

#define BEGIN_SINK_MAP(x)                                \
    using _SinkMapClass = x;                             \
    static const ATL::_ATL_EVENT_ENTRY<x>* _GetSinkMap() \
    {                                                    \
        static const ATL::_ATL_EVENT_ENTRY<x> entries[] = {
// fn is a __stdcall member of the class returning void; info its _ATL_FUNC_INFO.
#define SINK_ENTRY_INFO(id, iid, dispid, fn, info) \
    {id, &(iid), dispid, reinterpret_cast<void (__stdcall _SinkMapClass::*)()>(fn), info},
#define END_SINK_MAP()                  \
    {                                   \
        0, nullptr, 0, nullptr, nullptr \
    }                                   \
    }                                   \
    ;                                   \
    return entries;                     \
    }
