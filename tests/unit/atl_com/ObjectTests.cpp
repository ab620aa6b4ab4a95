// The object classes' lifetime: reference counting, the module lock an object holds, the order
// of FinalConstruct/FinalRelease against the lock, the interface map, the creator and Error.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <utility>

#include "AtlComTestSupport.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComVariant.h"

namespace AtlComTests {
namespace {

using ObjectLifetime = ApartmentTest;

// Follows counter objects from creation to destruction and watches two counts, the object's
// references and the module's locks. The test object writes what it sees in FinalConstruct and
// FinalRelease to g_lifetime, which the tests also use to make those steps fail or misbehave. Lock
// counts are compared with a value taken at the start of the test. The closing tests apply the
// same reference counting to CComVariant and CComPtr, with a RecordingSink as the counted object.
TEST_F(ObjectLifetime, CreateInstanceRunsFinalConstructAndStartsAtZeroReferences)
{
    const LONG before = ModuleLockCount();
    CTestCounterObject* counter = nullptr;
    ASSERT_EQ(S_OK, CTestCounterObject::CreateInstance(&counter));
    ASSERT_NE(nullptr, counter);
    EXPECT_EQ(1, g_lifetime.finalConstructCalls);
    // No reference exists yet, so the caller's AddRef is the first one and its matching Release
    // destroys the object.
    EXPECT_EQ(0, counter->m_dwRef);
    EXPECT_EQ(before + 1, ModuleLockCount()) << "a live object keeps the module locked";

    EXPECT_EQ(1u, counter->AddRef());
    EXPECT_EQ(2u, counter->AddRef());
    EXPECT_EQ(1u, counter->Release());
    EXPECT_EQ(0, g_lifetime.finalReleaseCalls);
    EXPECT_EQ(0u, counter->Release());
    EXPECT_EQ(1, g_lifetime.finalReleaseCalls);
    EXPECT_EQ(before, ModuleLockCount()) << "the lock goes with the object";
}

TEST_F(ObjectLifetime, FinalReleaseRunsWhileTheModuleLockIsHeldAndSinksGoAfterIt)
{
    const LONG before = ModuleLockCount();
    CTestCounterObject* counter = NewCounter();
    ASSERT_NE(nullptr, counter);
    // The sink lives on the stack and merely counts, so it can still be read after the counter
    // that held it is gone.
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, counter->Advise(&sink, &cookie));
    EXPECT_EQ(1u, sink.m_refs);

    counter->Release();
    EXPECT_EQ(1, g_lifetime.finalReleaseCalls);
    EXPECT_EQ(before + 1, g_lifetime.lockCountAtFinalRelease)
        << "FinalRelease runs before the lock is released";
    EXPECT_EQ(0u, sink.m_refs) << "the connection point's destruction releases the sink";
    // At FinalRelease the count was before + 1; by the time the sink is let go it is back to
    // before. The order is thus FinalRelease, unlock, then destruction of the connection point.
    EXPECT_EQ(before, sink.m_lockCountAtLastRelease) << "sinks are released after the module lock";
}

TEST_F(ObjectLifetime, FinalConstructFailureDestroysTheObjectAndRunsFinalRelease)
{
    const LONG before = ModuleLockCount();
    g_lifetime.finalConstructResult = E_ACCESSDENIED;
    // A non-null start value shows that CreateInstance clears the pointer on failure and does not
    // merely leave it alone.
    CTestCounterObject* counter = reinterpret_cast<CTestCounterObject*>(1);
    EXPECT_EQ(E_ACCESSDENIED, CTestCounterObject::CreateInstance(&counter))
        << "the HRESULT passes up unchanged";
    EXPECT_EQ(nullptr, counter);
    EXPECT_EQ(1, g_lifetime.finalReleaseCalls);
    EXPECT_EQ(before + 1, g_lifetime.lockCountAtFinalRelease);
    EXPECT_EQ(before, ModuleLockCount());
}

TEST_F(ObjectLifetime, AReferenceTakenInsideFinalReleaseDoesNotDestroyTwice)
{
    // A reference taken and dropped inside FinalRelease brings the count to zero again. Without
    // protection that second zero would start another destruction, and FinalRelease would be
    // counted twice.
    g_lifetime.selfReferenceInFinalRelease = true;
    CTestCounterObject* counter = NewCounter();
    ASSERT_NE(nullptr, counter);
    counter->Release();
    EXPECT_EQ(1, g_lifetime.finalReleaseCalls);
}

TEST_F(ObjectLifetime, QueryInterfaceAnswersTheMapAndNothingElse)
{
    CTestCounterObject* counter = NewCounter();
    ASSERT_NE(nullptr, counter);
    ATL::CComPtr<IUnknown> owner;
    // Holds the one reference from NewCounter, which is the baseline for the count of 2 checked in
    // the loop.
    owner.Attach(counter->GetUnknown());
    struct Case {
        const IID* iid;
        const char* name;
        HRESULT expected;
        void* pointer;
    };
    // IUnknown is expected at the address of the IAtlTestCounter base, since COM identity needs
    // one fixed pointer for it. The refused interfaces include IConnectionPoint, which belongs to
    // the connection point and not to its container.
    const Case cases[] = {
        {&IID_IUnknown, "IUnknown", S_OK, static_cast<IAtlTestCounter*>(counter)},
        {&IID_IAtlTestCounter, "IAtlTestCounter", S_OK, static_cast<IAtlTestCounter*>(counter)},
        {&IID_IDispatch, "IDispatch", S_OK, static_cast<IDispatch*>(counter)},
        {&IID_IConnectionPointContainer, "IConnectionPointContainer", S_OK,
         static_cast<IConnectionPointContainer*>(counter)},
        {&IID_IConnectionPoint, "IConnectionPoint", E_NOINTERFACE, nullptr},
        {&DIID__IAtlTestEvents, "_IAtlTestEvents", E_NOINTERFACE, nullptr},
        {&IID_ISupportErrorInfo, "ISupportErrorInfo", E_NOINTERFACE, nullptr},
    };
    for (const Case& c : cases) {
        // Starts non-null, so a refusal has to write null to pass.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.expected, counter->QueryInterface(*c.iid, &out)) << c.name;
        EXPECT_EQ(c.pointer, out) << c.name;
        if (out) {
            EXPECT_EQ(2, counter->m_dwRef) << c.name << " adds one reference";
            // A COM interface begins with the IUnknown methods, so the untyped pointer can be
            // released without knowing which interface it is.
            static_cast<IUnknown*>(out)->Release();
        }
    }
    EXPECT_EQ(E_POINTER, counter->QueryInterface(IID_IUnknown, nullptr));
}

// The creator builds the object, queries it for the wanted interface and returns the reference
// from that query, so the caller's Release is the last one.
TEST_F(ObjectLifetime, CreatorHandsOutTheRequestedInterfaceOrDestroysTheObject)
{
    const LONG before = ModuleLockCount();
    ATL::CComPtr<IAtlTestCounter> counter;
    ASSERT_EQ(S_OK, CTestCounter::_CreatorClass::CreateInstance(IID_IAtlTestCounter,
                                                                reinterpret_cast<void**>(&counter)));
    ASSERT_TRUE(counter);
    EXPECT_EQ(before + 1, ModuleLockCount());
    counter.Release();
    EXPECT_EQ(before, ModuleLockCount());

    // Clears the counters of the first part, so the single FinalRelease expected below belongs to
    // the refused object.
    ResetLifetime();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, CTestCounter::_CreatorClass::CreateInstance(IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, g_lifetime.finalReleaseCalls) << "the unwanted object is destroyed";
    EXPECT_EQ(before, ModuleLockCount());

    ResetLifetime();
    // Here construction itself fails, before an interface is queried, and its HRESULT must come
    // through in place of E_NOINTERFACE.
    g_lifetime.finalConstructResult = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, CTestCounter::_CreatorClass::CreateInstance(IID_IUnknown, &out));
    EXPECT_EQ(before, ModuleLockCount());
}

TEST_F(ObjectLifetime, ErrorRaisesTheStringResourceAsErrorInformation)
{
    struct Case {
        UINT id;
        HRESULT expected;
        const wchar_t* description;
    };
    // The HRESULT is the string id added to 0x80040000, a failure in FACILITY_ITF: id 512 is 0x200
    // and gives 0x80040200.
    const Case cases[] = {
        {512, static_cast<HRESULT>(0x80040200), L"Invalid signature"},
        {513, static_cast<HRESULT>(0x80040201), L"Invalid version"},
        {514, static_cast<HRESULT>(0x80040202), L"Invalid state"},
    };
    // The thread's error slot is emptied for each row, so information left by the previous one
    // cannot satisfy the checks.
    for (const Case& c : cases) {
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(c.expected, CTestCounter::Error(c.id)) << c.id;
        ATL::CComPtr<IErrorInfo> info;
        ASSERT_EQ(S_OK, ::GetErrorInfo(0, &info)) << c.id;
        ATL::CComBSTR description;
        ASSERT_EQ(S_OK, info->GetDescription(&description)) << c.id;
        EXPECT_STREQ(c.description, description.m_str) << c.id;
        // Preset to some other GUID, so the comparison with GUID_NULL proves that GetGUID wrote
        // its answer.
        GUID guid = IID_IDispatch;
        ASSERT_EQ(S_OK, info->GetGUID(&guid)) << c.id;
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, guid)) << c.id;
        ATL::CComBSTR source;
        info->GetSource(&source);
        EXPECT_EQ(0u, source.Length()) << c.id << ": an unregistered class has no ProgID to name as source";
    }
}

TEST(Variant, OwnsWhatItHoldsAndCopiesDeeply)
{
    ATL::CComVariant number(42);
    EXPECT_EQ(VT_I4, number.vt);
    EXPECT_EQ(42, number.lVal);

    ATL::CComVariant text(L"Invalid state");
    ATL::CComVariant copy(text);
    ASSERT_EQ(VT_BSTR, copy.vt);
    EXPECT_NE(text.bstrVal, copy.bstrVal) << "a copy has a string of its own";
    EXPECT_STREQ(L"Invalid state", copy.bstrVal);

    RecordingSink sink;
    {
        ATL::CComVariant dispatch(static_cast<IDispatch*>(&sink));
        EXPECT_EQ(VT_DISPATCH, dispatch.vt);
        ATL::CComVariant unknown(static_cast<IUnknown*>(&sink));
        EXPECT_EQ(VT_UNKNOWN, unknown.vt);
        ATL::CComVariant assigned;
        assigned = dispatch;
        // One reference for each of the three variants. Clear drops one, and the end of the block
        // drops the other two.
        EXPECT_EQ(3u, sink.m_refs);
        EXPECT_EQ(S_OK, assigned.Clear());
        EXPECT_EQ(VT_EMPTY, assigned.vt);
        EXPECT_EQ(2u, sink.m_refs);
    }
    EXPECT_EQ(0u, sink.m_refs);
}

// A moved pointer hands its reference over: the target lets go of what it held, the source is left
// empty, and a pointer moved onto itself keeps its object.
TEST(ComPtr, MoveAssignmentHandsTheReferenceOver)
{
    // Both sinks start at zero references, so their counts show exactly what the pointers hold.
    RecordingSink first;
    RecordingSink second;
    ATL::CComPtr<IDispatch> target(static_cast<IDispatch*>(&first));
    ATL::CComPtr<IDispatch> source(static_cast<IDispatch*>(&second));
    target = std::move(source);
    EXPECT_EQ(0u, first.m_refs) << "the target's old reference was released";
    EXPECT_EQ(1u, second.m_refs) << "the reference moved without a copy";
    EXPECT_EQ(static_cast<IDispatch*>(&second), static_cast<IDispatch*>(target));
    EXPECT_FALSE(static_cast<IDispatch*>(source));

    // The second name makes the next statement a move of the pointer onto itself. An assignment
    // that released its target first would lose the object here, and the count would not be 1.
    ATL::CComPtr<IDispatch>& same = target;
    target = std::move(same);
    EXPECT_EQ(1u, second.m_refs) << "a move onto itself keeps the object";
    EXPECT_EQ(static_cast<IDispatch*>(&second), static_cast<IDispatch*>(target));
    target.Release();
    EXPECT_EQ(0u, second.m_refs);
}

}  // namespace
}  // namespace AtlComTests
