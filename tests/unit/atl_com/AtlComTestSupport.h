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
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/CComTypeInfoHolder.h"
#include "platform/atl/IConnectionPointContainerImpl.h"
#include "platform/atl/IConnectionPointImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "platform/atl/Module.h"

#include <gtest/gtest.h>

#include "support/ApartmentTest.h"
#include "support/RecordingSink.h"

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

// The shared recording sink for the test library's events, so that what the connection point does
// to it is visible: its references, the events it receives, what it answers, and the module's lock
// count when it was last released. A sink made with answersEvents false is a plain IDispatch.
class RecordingSink : public TestSupport::RecordingSink {
public:
    explicit RecordingSink(bool answersEvents = true)
        : TestSupport::RecordingSink(answersEvents ? DIID__IAtlTestEvents : IID_NULL)
    {
        onRelease = [this] { m_lockCountAtLastRelease = ModuleLockCount(); };
    }

    LONG m_lockCountAtLastRelease = -1;
};

// Each test runs in a single-threaded apartment of its own.
class ApartmentTest : public TestSupport::ApartmentTest {
protected:
    void SetUp() override;
    void ResetLifetime() { g_lifetime = LifetimeRecord{}; }

    // Makes a counter and takes one reference to it.
    CTestCounterObject* NewCounter();
    // The same, the reference held by the pointer returned.
    ATL::CComPtr<CTestCounterObject> NewOwnedCounter();
};

}  // namespace AtlComTests
