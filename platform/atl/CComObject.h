// ATL's CComObject: the most-derived class of a non-aggregated COM object. It supplies IUnknown
// on top of the class's reference count and interface map, and keeps the module locked for as
// long as the object lives, so the server does not stop under a live object.
//
// Destruction order: when the count reaches zero the object is deleted; its destructor first
// runs FinalRelease, then releases the module lock, and only then do the class's own members and
// bases go (so connection points release their sinks after the module lock is gone).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <climits>
#include <new>

#include "platform/atl/Module.h"
#include "platform/system/HResult.h"

namespace ATL {

template <class Base>
class CComObject : public Base {
public:
    CComObject() { _pAtlModule->Lock(); }
    virtual ~CComObject()
    {
        // A reference taken and dropped inside FinalRelease must not bring the count to zero a
        // second time.
        this->m_dwRef = -(LONG_MAX / 2);
        this->FinalRelease();
        _pAtlModule->Unlock();
    }
    CComObject(const CComObject&) = delete;
    CComObject& operator=(const CComObject&) = delete;

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0) delete this;
        return count;
    }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        return this->_InternalQueryInterface(riid, ppv);
    }

    // Makes an object with a reference count of 0 and runs its FinalConstruct. When that fails
    // the object is destroyed at once (FinalRelease runs) and its HRESULT is returned.
    static HRESULT CreateInstance(CComObject<Base>** pp)
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        CComObject<Base>* object = new (std::nothrow) CComObject<Base>();
        if (!object) return E_OUTOFMEMORY;
        const HRESULT hr = object->FinalConstruct();
        if (FAILED(hr)) {
            delete object;
            return hr;
        }
        *pp = object;
        return hr;
    }
};

// The creator that an object map entry names: makes a T (a CComObject<...>) and asks it for riid;
// an object that does not answer riid is destroyed.
template <class T>
class CComCreator {
public:
    static HRESULT CreateInstance(REFIID riid, void** ppv)
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        T* object = nullptr;
        RETURN_IF_FAILED(T::CreateInstance(&object));
        const HRESULT hr = object->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete object;
        return hr;
    }
};

}  // namespace ATL
