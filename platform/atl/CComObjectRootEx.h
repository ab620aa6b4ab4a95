// ATL's CComObjectRootEx: the reference count of a COM class, its FinalConstruct/FinalRelease
// hooks and the interface map that QueryInterface walks.
//
// A class declares its interfaces with BEGIN_COM_MAP / COM_INTERFACE_ENTRY / END_COM_MAP. The
// map is a static table of {IID, offset of that interface within the class}; the first entry
// also answers IUnknown, so it fixes the object's COM identity. Only interfaces that are real
// (non-virtual) bases of the class can be listed: parts such as connection points and event
// sinks that must answer QueryInterface on their own are member objects, not map entries.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace ATL {

struct _ATL_INTMAP_ENTRY {
    const IID* piid;  // null ends the table
    DWORD_PTR dwOffset;
};

// The pointer adjustment from Derived to its base Base. Computed on a dummy address because only
// the adjustment is wanted, never the object behind it.
template <class Base, class Derived>
DWORD_PTR OffsetOfBase() noexcept
{
    constexpr DWORD_PTR kDummy = 0x1000;
    return reinterpret_cast<DWORD_PTR>(static_cast<Base*>(reinterpret_cast<Derived*>(kDummy))) - kDummy;
}

// Looks riid up in a class's map; the interface found is AddRef'd through itself.
HRESULT AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID riid, void** ppv);

template <class ThreadModel>
class CComObjectRootEx {
public:
    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

    LONG m_dwRef = 0;
};

}  // namespace ATL

#define BEGIN_COM_MAP(x)                                                                               \
    using _ComMapClass = x;                                                                            \
    IUnknown* GetUnknown()                                                                             \
    {                                                                                                  \
        return reinterpret_cast<IUnknown*>(reinterpret_cast<char*>(this) + _GetEntries()[0].dwOffset); \
    }                                                                                                  \
    HRESULT _InternalQueryInterface(REFIID riid, void** ppv)                                           \
    {                                                                                                  \
        return ATL::AtlInternalQueryInterface(this, _GetEntries(), riid, ppv);                         \
    }                                                                                                  \
    static const ATL::_ATL_INTMAP_ENTRY* _GetEntries()                                                 \
    {                                                                                                  \
        static const ATL::_ATL_INTMAP_ENTRY entries[] = {
// The interface I, answered for its own IID.
#define COM_INTERFACE_ENTRY(I) {&__uuidof(I), ATL::OffsetOfBase<I, _ComMapClass>()},
// The base I, answered for iid (an interface without a __uuidof declaration, or a derived IID).
#define COM_INTERFACE_ENTRY_IID(iid, I) {&(iid), ATL::OffsetOfBase<I, _ComMapClass>()},
#define END_COM_MAP() \
    {                 \
        nullptr, 0    \
    }                 \
    }                 \
    ;                 \
    return entries;   \
    }
