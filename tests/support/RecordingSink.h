// The one sink of a source dispinterface that the suites connect: it records each event call as
// (dispid, its one VT_I4 argument or -1), runs onInvoke inside the call, and answers with result.
//
// A sink on the test's stack is never deleted by a release, so that a test can read its
// references after the source let it go; one made by New lives on the heap and goes with its last
// reference (a client's sink that COM may hold a little longer than the test). References are
// counted with interlocked operations: a sink advised from another apartment is referenced from
// there.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace TestSupport {

class RecordingSink : public IDispatch {
public:
    // events: the source dispinterface it answers for besides IUnknown and IDispatch; IID_NULL for
    // a plain IDispatch that is no sink of any source.
    explicit RecordingSink(REFIID events, HRESULT result = S_OK) : result(result), m_events(events) {}
    virtual ~RecordingSink() = default;
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    static RecordingSink* New(REFIID events, HRESULT result = S_OK)
    {
        RecordingSink* sink = new RecordingSink(events, result);
        sink->m_bOwnsItself = true;
        return sink;
    }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        const bool events = !IsEqualIID(m_events, IID_NULL) && IsEqualIID(riid, m_events);
        if (!events && !IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override
    {
        return static_cast<ULONG>(::InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m_refs)));
    }
    STDMETHOD_(ULONG, Release)() override
    {
        if (onRelease) onRelease();
        const LONG count = ::InterlockedDecrement(reinterpret_cast<volatile LONG*>(&m_refs));
        if (count == 0 && m_bOwnsItself) delete this;
        return static_cast<ULONG>(count);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        const long value =
            params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4 ? params->rgvarg[0].lVal : -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            events.emplace_back(dispid, value);
        }
        if (onInvoke) onInvoke();
        return result;
    }

    // A copy of what came so far, for a test that reads while calls may still arrive.
    std::vector<std::pair<DISPID, long>> Events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return events;
    }
    // The values of the state events (dispid 1), in the order they came.
    std::vector<long> States() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<long> states;
        for (const auto& event : events)
            if (event.first == 1) states.push_back(event.second);
        return states;
    }
    bool HasState(long state) const
    {
        for (long s : States())
            if (s == state) return true;
        return false;
    }

    std::vector<std::pair<DISPID, long>> events;
    std::function<void()> onInvoke;
    // Runs at the start of every Release, while the reference is still held.
    std::function<void()> onRelease;
    HRESULT result;
    ULONG m_refs = 0;

private:
    const IID m_events;
    bool m_bOwnsItself = false;
    mutable std::mutex m_mutex;
};

}  // namespace TestSupport
