// ATL's CComEnum: an IEnumXxx object over a snapshot of items taken when it is made (the
// connection points of a container, the connections of a point). Made as CComObject, so each
// enumerator keeps the module locked while a client holds it. Copy says how an item is
// duplicated and destroyed (interface references, CONNECTDATA).
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <new>
#include <vector>

#include "platform/atl/CComObject.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComSingleThreadModel.h"

namespace ATL {

template <class I>
struct _CopyInterface {
    static void copy(I** dst, I* const* src)
    {
        *dst = *src;
        if (*dst) (*dst)->AddRef();
    }
    static void destroy(I** p)
    {
        if (*p) (*p)->Release();
        *p = nullptr;
    }
};

struct _CopyConnectData {
    static void copy(CONNECTDATA* dst, const CONNECTDATA* src)
    {
        *dst = *src;
        if (dst->pUnk) dst->pUnk->AddRef();
    }
    static void destroy(CONNECTDATA* p)
    {
        if (p->pUnk) p->pUnk->Release();
        p->pUnk = nullptr;
    }
};

template <class Base, const IID* piid, class T, class Copy>
class CComEnum : public CComObjectRootEx<CComSingleThreadModel>, public Base {
public:
    BEGIN_COM_MAP(CComEnum)
    COM_INTERFACE_ENTRY_IID(*piid, Base)
    END_COM_MAP()

    ~CComEnum()
    {
        for (T& item : m_items) Copy::destroy(&item);
    }

    // Takes a copy of [begin, end).
    HRESULT Init(const T* begin, const T* end)
    {
        try {
            m_items.reserve(static_cast<size_t>(end - begin));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (const T* item = begin; item != end; ++item) {
            T copy;
            Copy::copy(&copy, item);
            m_items.push_back(copy);
        }
        return S_OK;
    }

    STDMETHOD(Next)(ULONG celt, T* rgelt, ULONG* pceltFetched) override
    {
        if (pceltFetched) *pceltFetched = 0;
        if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
        ULONG fetched = 0;
        while (fetched < celt && m_pos < m_items.size()) Copy::copy(&rgelt[fetched++], &m_items[m_pos++]);
        if (pceltFetched) *pceltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Skip)(ULONG celt) override
    {
        const size_t left = m_items.size() - m_pos;
        if (celt > left) {
            m_pos = m_items.size();
            return S_FALSE;
        }
        m_pos += celt;
        return S_OK;
    }
    STDMETHOD(Reset)() override
    {
        m_pos = 0;
        return S_OK;
    }
    STDMETHOD(Clone)(Base** ppEnum) override
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        CComObject<CComEnum>* clone = nullptr;
        RETURN_IF_FAILED(CComObject<CComEnum>::CreateInstance(&clone));
        CComPtr<IUnknown> holder(clone->GetUnknown());
        RETURN_IF_FAILED(clone->Init(m_items.data(), m_items.data() + m_items.size()));
        clone->m_pos = m_pos;
        return holder->QueryInterface(*piid, reinterpret_cast<void**>(ppEnum));
    }

    // Makes an enumerator over [begin, end) and hands out its Base interface.
    static HRESULT Create(const T* begin, const T* end, Base** ppEnum)
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        CComObject<CComEnum>* object = nullptr;
        RETURN_IF_FAILED(CComObject<CComEnum>::CreateInstance(&object));
        CComPtr<IUnknown> holder(object->GetUnknown());
        RETURN_IF_FAILED(object->Init(begin, end));
        return holder->QueryInterface(*piid, reinterpret_cast<void**>(ppEnum));
    }

private:
    std::vector<T> m_items;
    size_t m_pos = 0;
};

using CComEnumConnectionPoints = CComEnum<IEnumConnectionPoints, &IID_IEnumConnectionPoints,
                                          IConnectionPoint*, _CopyInterface<IConnectionPoint>>;
using CComEnumConnections = CComEnum<IEnumConnections, &IID_IEnumConnections, CONNECTDATA, _CopyConnectData>;

}  // namespace ATL
