// ATL's IConnectionPointImpl: one outgoing interface of an object (the point's IID) and the
// sinks connected to it.
//
// The IConnectionPoint that clients see is a member object, not a base of T: a connection point
// has its own QueryInterface (IConnectionPoint and IUnknown only), while its references are the
// owner's, so a client holding the point keeps the object alive. Advise and Unadvise are virtual,
// so a class can wrap them and call these as the default.
//
// Firing: a proxy class derived from this one walks m_vec by index, re-reading m_vec.GetSize()
// at each step and skipping null slots (see CComDynamicUnkArray), holding a reference to each
// sink across its call.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <new>
#include <vector>

#include "platform/atl/CComDynamicUnkArray.h"
#include "platform/atl/CComEnum.h"
#include "platform/atl/CComPtr.h"

namespace ATL {

// How a container finds its connection points without knowing their array types.
class _IConnectionPointLocator {
public:
    virtual IConnectionPoint* LocateConnectionPoint() = 0;
};

// One per outgoing IID, so that the container's map can name a point by its IID alone.
template <const IID* piid>
class _ConnectionPointFor : public _IConnectionPointLocator {
};

template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl : public _ConnectionPointFor<piid> {
public:
    IConnectionPointImpl() : m_point(this) {}
    virtual ~IConnectionPointImpl() = default;
    IConnectionPointImpl(const IConnectionPointImpl&) = delete;
    IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;

    IConnectionPoint* LocateConnectionPoint() override { return &m_point; }

    STDMETHOD(GetConnectionInterface)(IID* piidOut)
    {
        if (!piidOut) return E_POINTER;
        *piidOut = *piid;
        return S_OK;
    }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppContainer)
    {
        if (!ppContainer) return E_POINTER;
        *ppContainer = nullptr;
        return Owner()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppContainer));
    }
    // The sink must answer the point's own IID; a sink that answers only IDispatch is refused.
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie)
    {
        if (!pdwCookie) return E_POINTER;
        *pdwCookie = 0;
        if (!pUnkSink) return E_POINTER;
        IUnknown* sink = nullptr;
        if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))) || !sink)
            return CONNECT_E_CANNOTCONNECT;
        const DWORD cookie = m_vec.Add(sink);
        if (cookie == 0) {
            sink->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        *pdwCookie = cookie;
        return S_OK;
    }
    STDMETHOD(Unadvise)(DWORD dwCookie)
    {
        // Released after it has left the list: the sink's release may call back into the object.
        CComPtr<IUnknown> sink;
        sink.Attach(m_vec.Remove(dwCookie));
        return sink ? S_OK : CONNECT_E_NOCONNECTION;
    }
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum)
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<CONNECTDATA> connections;
        try {
            for (int i = 0; i < m_vec.GetSize(); ++i) {
                if (m_vec.GetAt(i)) connections.push_back(CONNECTDATA{m_vec.GetAt(i), m_vec.GetCookieAt(i)});
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return CComEnumConnections::Create(connections.data(), connections.data() + connections.size(),
                                           ppEnum);
    }

    CDV m_vec;

private:
    IUnknown* Owner() { return static_cast<T*>(this)->GetUnknown(); }

    class Point : public IConnectionPoint {
    public:
        explicit Point(IConnectionPointImpl* owner) : m_pOwner(owner) {}
        STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
        {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IConnectionPoint))
                return E_NOINTERFACE;
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        STDMETHOD_(ULONG, AddRef)() override { return m_pOwner->Owner()->AddRef(); }
        STDMETHOD_(ULONG, Release)() override { return m_pOwner->Owner()->Release(); }
        STDMETHOD(GetConnectionInterface)(IID* p) override { return m_pOwner->GetConnectionInterface(p); }
        STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** pp) override
        {
            return m_pOwner->GetConnectionPointContainer(pp);
        }
        STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override
        {
            return m_pOwner->Advise(pUnkSink, pdwCookie);
        }
        STDMETHOD(Unadvise)(DWORD dwCookie) override { return m_pOwner->Unadvise(dwCookie); }
        STDMETHOD(EnumConnections)(IEnumConnections** pp) override { return m_pOwner->EnumConnections(pp); }

    private:
        IConnectionPointImpl* m_pOwner;
    };

    Point m_point;
};

}  // namespace ATL
