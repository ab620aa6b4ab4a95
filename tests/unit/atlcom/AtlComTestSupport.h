// Shared pieces of the COM object class tests: the module whose lock count objects change, a
// counter class built from the ATL stand-in (dual interface, connection point), a hand-written
// sink that records what reaches it, and an apartment per test.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <functional>
#include <vector>

#include "AtlTestLib.h"
#include "platform/atl/CComCoClass.h"
#include "platform/atl/CComObject.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/CComTypeInfoHolder.h"
#include "platform/atl/IConnectionPointContainerImpl.h"
#include "platform/atl/IConnectionPointImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "platform/atl/Module.h"

#include <gtest/gtest.h>

#include "support/ApartmentTest.h"

namespace AtlComTests {

LONG ModuleLockCount();

// The test library is the executable's TYPELIB 7 and is never registered.
class CTestLibTypeInfoHolder : public ATL::CComTypeInfoHolder {
public:
    using ATL::CComTypeInfoHolder::CComTypeInfoHolder;

protected:
    HRESULT LoadTypeLibrary(LCID lcid, ITypeLib** ppLib) override;
};

// What the counter's lifetime hooks saw.
struct LifetimeRecord {
    int finalConstructCalls = 0;
    int finalReleaseCalls = 0;
    LONG lockCountAtFinalRelease = -1;
    HRESULT finalConstructResult = S_OK;       // what the next FinalConstruct returns
    bool selfReferenceInFinalRelease = false;  // FinalRelease takes and drops a reference to itself
};
extern LifetimeRecord g_lifetime;

class CTestCounter : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                     public ATL::CComCoClass<CTestCounter, &CLSID_AtlTestCounter>,
                     public ATL::IDispatchImpl<IAtlTestCounter, &IID_IAtlTestCounter, &LIBID_AtlTestLib, 1, 0,
                                               CTestLibTypeInfoHolder>,
                     public ATL::IConnectionPointContainerImpl<CTestCounter>,
                     public ATL::IConnectionPointImpl<CTestCounter, &DIID__IAtlTestEvents> {
public:
    BEGIN_COM_MAP(CTestCounter)
    COM_INTERFACE_ENTRY(IAtlTestCounter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CTestCounter)
    CONNECTION_POINT_ENTRY(DIID__IAtlTestEvents)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // Value put fires FirstEvent (1) with the new value; Add fires SecondEvent (2) with the amount.
    STDMETHOD(get_Value)(LONG* pValue) override;
    STDMETHOD(put_Value)(LONG value) override;
    STDMETHOD(Add)(LONG amount, LONG* pTotal) override;

    // Fires dispid with one VT_I4 argument to every connected sink through the product's firing
    // loop (ATL::FireToSinks), so the loop tests below drive the code the service runs.
    HRESULT Fire(DISPID dispid, LONG value);

    LONG m_lValue = 0;
    DWORD m_dwPutThreadId = 0;  // the thread the last Value put ran on
};

using CTestCounterObject = ATL::CComObject<CTestCounter>;

// A sink written by hand, so that what the connection point does to it is visible: its
// references, the events it receives, and what it answers.
class RecordingSink : public IDispatch {
public:
    struct Call {
        DISPID dispid;
        LONG value;
    };

    explicit RecordingSink(bool answersEvents = true) : m_bAnswersEvents(answersEvents) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return ++m_cRef; }
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
     EXCEPINFO* excepInfo, UINT* argErr) override;

    ULONG m_cRef = 0;  // the test owns the object; a count of 0 does not delete it
    bool m_bAnswersEvents;
    HRESULT m_hrInvoke = S_OK;
    std::function<void()> m_onInvoke;
    std::vector<Call> m_calls;
    LONG m_lockCountAtLastRelease = -1;
};

// Each test runs in a single-threaded apartment of its own.
class ApartmentTest : public TestSupport::ApartmentTest {
protected:
    void SetUp() override;
    void ResetLifetime() { g_lifetime = LifetimeRecord{}; }

    // Makes a counter and takes one reference to it.
    CTestCounterObject* NewCounter();
};

}  // namespace AtlComTests
