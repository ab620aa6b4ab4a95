// A sink of one source dispinterface that lives on the test's stack: it records each event call as
// (dispid, its one VT_I4 argument or -1), runs onInvoke inside the call, and answers with the
// result it was given.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <utility>
#include <vector>

namespace TestSupport {

class RecordingSink : public IDispatch {
public:
    explicit RecordingSink(REFIID events, HRESULT result = S_OK) : m_events(events), m_result(result) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, m_events))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    // Counted for the tests that check what a source holds; never deleted by a release.
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        events.push_back({dispid, params && params->cArgs == 1 ? params->rgvarg[0].lVal : -1});
        if (onInvoke) onInvoke();
        return m_result;
    }

    std::vector<std::pair<DISPID, long>> events;
    std::function<void()> onInvoke;
    ULONG m_refs = 0;

private:
    const IID m_events;
    const HRESULT m_result;
};

}  // namespace TestSupport
