// ATL's IConnectionPointContainerImpl: the connection points that T lists in its connection
// point map (BEGIN_CONNECTION_POINT_MAP / CONNECTION_POINT_ENTRY / END_CONNECTION_POINT_MAP).
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <new>
#include <vector>

#include "platform/atl/CComEnum.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/IConnectionPointImpl.h"

namespace ATL {

struct _ATL_CONNMAP_ENTRY {
    const IID* piid;     // null ends the map
    DWORD_PTR dwOffset;  // of the point's _IConnectionPointLocator within the class
};

template <class T, const IID* piid>
DWORD_PTR ConnectionPointOffset() noexcept
{
    // Two steps: T may hold several points, each with its own locator base.
    return OffsetOfBase<_ConnectionPointFor<piid>, T>() +
           OffsetOfBase<_IConnectionPointLocator, _ConnectionPointFor<piid>>();
}

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<IConnectionPoint*> points;
        try {
            for (const _ATL_CONNMAP_ENTRY* entry = T::GetConnMap(); entry->piid; ++entry)
                points.push_back(Locate(entry));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return CComEnumConnectionPoints::Create(points.data(), points.data() + points.size(), ppEnum);
    }
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        for (const _ATL_CONNMAP_ENTRY* entry = T::GetConnMap(); entry->piid; ++entry) {
            if (IsEqualIID(riid, *entry->piid)) {
                *ppCP = Locate(entry);
                (*ppCP)->AddRef();
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }

private:
    IConnectionPoint* Locate(const _ATL_CONNMAP_ENTRY* entry)
    {
        auto* locator = reinterpret_cast<_IConnectionPointLocator*>(
            reinterpret_cast<char*>(static_cast<T*>(this)) + entry->dwOffset);
        return locator->LocateConnectionPoint();
    }
};

}  // namespace ATL

#define BEGIN_CONNECTION_POINT_MAP(x)                  \
    using _ConnMapClass = x;                           \
    static const ATL::_ATL_CONNMAP_ENTRY* GetConnMap() \
    {                                                  \
        static const ATL::_ATL_CONNMAP_ENTRY entries[] = {
#define CONNECTION_POINT_ENTRY(iid) {&(iid), ATL::ConnectionPointOffset<_ConnMapClass, &(iid)>()},
#define END_CONNECTION_POINT_MAP() \
    {                              \
        nullptr, 0                 \
    }                              \
    }                              \
    ;                              \
    return entries;                \
    }
