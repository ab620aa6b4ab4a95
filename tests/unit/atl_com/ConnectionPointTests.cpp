// Connection points: cookies, which sinks Advise accepts, Unadvise by cookie, the container's
// lookup and enumerators, and a firing loop over a list that shrinks during a call.
#include <windows.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AtlComTestSupport.h"
#include "platform/atl/CComPtr.h"

namespace AtlComTests {
namespace {

using ConnectionPoint = ApartmentTest;

// Passes the lookup's own result out through hr, so a test can expect a refusal, while failing to
// reach the container counts as a test failure. The returned pointer owns the point's reference
// and is empty when nothing was found.
ATL::CComPtr<IConnectionPoint> FindPoint(IUnknown* object, REFIID iid, HRESULT* hr = nullptr)
{
    ATL::CComPtr<IConnectionPointContainer> container;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and need a
    // void function; hence the null check on container below.
    EXPECT_EQ(S_OK,
              object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    ATL::CComPtr<IConnectionPoint> point;
    const HRESULT found = container ? container->FindConnectionPoint(iid, &point) : E_NOINTERFACE;
    if (hr) *hr = found;
    return point;
}

// Lists cookies in the enumerator's order, so comparing with a vector checks both which
// connections exist and their order.
std::vector<DWORD> CookiesOf(IConnectionPoint* point)
{
    std::vector<DWORD> cookies;
    ATL::CComPtr<IEnumConnections> connections;
    EXPECT_EQ(S_OK, point->EnumConnections(&connections));
    if (!connections) return cookies;
    CONNECTDATA data = {};
    while (connections->Next(1, &data, nullptr) == S_OK) {
        cookies.push_back(data.dwCookie);
        // Next hands out pUnk with a reference of its own; keeping it would upset the m_refs
        // checks on the sinks.
        data.pUnk->Release();
    }
    return cookies;
}

TEST_F(ConnectionPoint, AdviseGivesDistinctCookiesAndUnadviseTakesThemBack)
{
    ATL::CComPtr<IUnknown> counter;
    // GetUnknown adds no reference, so Attach takes over the one from NewCounter and the counter
    // goes with this pointer.
    counter.Attach(NewCounter()->GetUnknown());
    ATL::CComPtr<IConnectionPoint> point = FindPoint(counter, DIID__IAtlTestEvents);
    ASSERT_TRUE(point);

    RecordingSink first, second;
    DWORD cookie1 = 0, cookie2 = 0;
    ASSERT_EQ(S_OK, point->Advise(&first, &cookie1));
    ASSERT_EQ(S_OK, point->Advise(&second, &cookie2));
    EXPECT_NE(0u, cookie1);
    EXPECT_NE(0u, cookie2);
    EXPECT_NE(cookie1, cookie2);
    EXPECT_EQ(1u, first.m_refs) << "the point holds one reference per connection";
    EXPECT_EQ((std::vector<DWORD>{cookie1, cookie2}), CookiesOf(point));

    EXPECT_EQ(S_OK, point->Unadvise(cookie1));
    EXPECT_EQ(0u, first.m_refs);
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookie1)) << "a cookie works once";
    // A cookie that was not handed out and zero get the same answer as a spent one, and the list
    // checked next shows that the second connection was left alone.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookie2 + 1000));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(0));
    EXPECT_EQ((std::vector<DWORD>{cookie2}), CookiesOf(point));

    // The same sink connects again after its entry was freed. A new cookie means that a stale copy
    // of cookie1 cannot cut the new connection.
    DWORD cookie3 = 0;
    ASSERT_EQ(S_OK, point->Advise(&first, &cookie3));
    EXPECT_NE(cookie1, cookie3) << "a freed cookie is not handed out again";
    EXPECT_EQ(S_OK, point->Unadvise(cookie2));
    EXPECT_EQ(S_OK, point->Unadvise(cookie3));
}

TEST_F(ConnectionPoint, AdviseRefusesASinkThatAnswersOnlyIDispatch)
{
    ATL::CComPtr<IUnknown> counter;
    counter.Attach(NewCounter()->GetUnknown());
    ATL::CComPtr<IConnectionPoint> point = FindPoint(counter, DIID__IAtlTestEvents);
    ASSERT_TRUE(point);
    RecordingSink plainDispatch(false);
    // Starts nonzero, so the check for 0 proves that a refused Advise clears the cookie.
    DWORD cookie = 123;
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(&plainDispatch, &cookie));
    EXPECT_EQ(0u, cookie);
    // Advise has to query the sink before it can refuse it; a count of 0 shows that no reference
    // from that attempt stayed behind.
    EXPECT_EQ(0u, plainDispatch.m_refs);
    EXPECT_TRUE(CookiesOf(point).empty());
    EXPECT_EQ(E_POINTER, point->Advise(nullptr, &cookie));
}

TEST_F(ConnectionPoint, ContainerFindsOnlyItsOwnPointWhichSharesTheObjectsReferences)
{
    CTestCounterObject* object = NewCounter();
    ASSERT_NE(nullptr, object);
    ATL::CComPtr<IUnknown> counter;
    // The smart pointer owns the only reference; object stays a plain pointer beside it for
    // reading m_dwRef.
    counter.Attach(object->GetUnknown());

    HRESULT hr = S_OK;
    EXPECT_FALSE(FindPoint(counter, IID_IPropertyNotifySink, &hr));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, hr);
    EXPECT_FALSE(FindPoint(counter, IID_IDispatch, &hr));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, hr);

    ATL::CComPtr<IConnectionPoint> point = FindPoint(counter, DIID__IAtlTestEvents, &hr);
    ASSERT_EQ(S_OK, hr);
    // One reference from counter and one from point make 2; the container pointer inside FindPoint
    // has already let go of its own.
    EXPECT_EQ(2, object->m_dwRef) << "the point's reference is the object's";
    IID iid = IID_NULL;
    ASSERT_EQ(S_OK, point->GetConnectionInterface(&iid));
    EXPECT_TRUE(IsEqualIID(DIID__IAtlTestEvents, iid));

    ATL::CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, point->GetConnectionPointContainer(&container));
    ATL::CComPtr<IUnknown> identity;
    // COM identity is decided by comparing IUnknown pointers, so the way back from the point to
    // its container must end at the counter's own IUnknown.
    ASSERT_EQ(S_OK, container->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(counter.p, identity.p);

    void* out = nullptr;
    EXPECT_EQ(E_NOINTERFACE, point->QueryInterface(IID_IAtlTestCounter, &out))
        << "the point answers for itself";
    ATL::CComPtr<IUnknown> pointIdentity;
    ASSERT_EQ(S_OK, point->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pointIdentity)));
    // Sharing the reference count does not make the two one COM object: the point has an IUnknown
    // of its own.
    EXPECT_NE(counter.p, pointIdentity.p);
}

TEST_F(ConnectionPoint, EnumeratorsListThePointsAndHoldTheModuleWhileTheyLive)
{
    ATL::CComPtr<IUnknown> counter;
    counter.Attach(NewCounter()->GetUnknown());
    ATL::CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK,
              counter->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    // Taken once the counter and its container pointer exist, so from here on only the enumerators
    // move the count.
    const LONG before = ModuleLockCount();

    ATL::CComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, container->EnumConnectionPoints(&points));
    EXPECT_EQ(before + 1, ModuleLockCount()) << "an enumerator is an object of the module";
    IConnectionPoint* fetched[2] = {};
    ULONG count = 0;
    // Asks for two where one exists: S_FALSE reports the shortfall, count says how many entries
    // are valid, and the one fetched still carries a reference to release.
    EXPECT_EQ(S_FALSE, points->Next(2, fetched, &count));
    ASSERT_EQ(1u, count);
    IID iid = IID_NULL;
    fetched[0]->GetConnectionInterface(&iid);
    EXPECT_TRUE(IsEqualIID(DIID__IAtlTestEvents, iid));
    fetched[0]->Release();
    // The enumerator already stands at its end, so there is nothing to skip. Reset has to come
    // before Clone, since a clone starts at the position of its source and its Next below must
    // find the point.
    EXPECT_EQ(S_FALSE, points->Skip(1));
    ASSERT_EQ(S_OK, points->Reset());

    ATL::CComPtr<IEnumConnectionPoints> clone;
    ASSERT_EQ(S_OK, points->Clone(&clone));
    EXPECT_EQ(before + 2, ModuleLockCount());
    EXPECT_EQ(S_OK, clone->Next(1, fetched, nullptr));
    fetched[0]->Release();

    ATL::CComPtr<IConnectionPoint> point = FindPoint(counter, DIID__IAtlTestEvents);
    ATL::CComPtr<IEnumConnections> connections;
    ASSERT_EQ(S_OK, point->EnumConnections(&connections));
    // The three locks are points, clone and connections; the point itself adds none, as it lives
    // on the counter's references.
    EXPECT_EQ(before + 3, ModuleLockCount());
    CONNECTDATA data = {};
    EXPECT_EQ(S_FALSE, connections->Next(1, &data, nullptr)) << "no sink connected";

    // Released by hand instead of at the end of the scope, so that the return to the starting
    // count can be checked.
    points.Release();
    clone.Release();
    connections.Release();
    EXPECT_EQ(before, ModuleLockCount());
}

// A sink that unadvises sinks while it is being called: what every sink then receives.
TEST_F(ConnectionPoint, FiringSurvivesAListThatShrinksDuringACall)
{
    struct Case {
        const char* name;
        int caller;                 // the sink whose call unadvises
        std::vector<int> removed;   // the sinks it unadvises
        std::vector<size_t> calls;  // events each sink received from the one firing
        // Running totals over both firings: {1, 2, 2} means that sink 0 got nothing more and the
        // other two one event each.
        std::vector<size_t> after;  // events each sink received from a second firing
    };
    // In the second case the first firing reaches sink 0, then sink 1, whose call removes 1 and 2,
    // so sink 2 gets nothing: {1, 1, 0}. The second firing finds only sink 0: {2, 1, 0}.
    const Case cases[] = {
        {"first removes itself", 0, {0}, {1, 1, 1}, {1, 2, 2}},
        {"middle removes itself and the last", 1, {1, 2}, {1, 1, 0}, {2, 1, 0}},
        {"last removes all", 2, {0, 1, 2}, {1, 1, 1}, {1, 1, 1}},
        {"first removes the middle", 0, {1}, {1, 0, 1}, {2, 0, 2}},
    };
    for (const Case& c : cases) {
        CTestCounterObject* object = NewCounter();
        ASSERT_NE(nullptr, object);
        ATL::CComPtr<IUnknown> counter;
        counter.Attach(object->GetUnknown());
        RecordingSink sinks[3];
        DWORD cookies[3] = {};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, object->Advise(&sinks[i], &cookies[i])) << c.name;
        // Limits the removal to the caller's first event. In the last case sink 0 stays connected
        // and is called again by the second firing, where unadvising a spent cookie would fail the
        // check.
        bool unadvised = false;
        sinks[c.caller].onInvoke = [&] {
            if (unadvised) return;
            unadvised = true;
            for (int index : c.removed) EXPECT_EQ(S_OK, object->Unadvise(cookies[index])) << c.name;
        };
        EXPECT_EQ(S_OK, object->Fire(1, 5)) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.calls[i], sinks[i].events.size()) << c.name << ", sink " << i;
        object->Fire(2, 6);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.after[i], sinks[i].events.size()) << c.name << ", sink " << i;
        // Drops the last reference while the sinks still exist, so the object can release those
        // still connected; a count of 0 then holds for removed and remaining sinks alike.
        counter.Release();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, sinks[i].m_refs) << c.name << ", sink " << i;
    }
}

TEST_F(ConnectionPoint, AFailingSinkDoesNotKeepTheOthersFromTheirEvents)
{
    CTestCounterObject* object = NewCounter();
    ASSERT_NE(nullptr, object);
    ATL::CComPtr<IUnknown> counter;
    counter.Attach(object->GetUnknown());
    RecordingSink failing, healthy;
    failing.result = RPC_E_SERVER_DIED;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, object->Advise(&failing, &cookie));
    ASSERT_EQ(S_OK, object->Advise(&healthy, &cookie));
    // put_Value ignores what Fire returns, so its S_OK says nothing about the sinks; the recorded
    // events do.
    EXPECT_EQ(S_OK, object->put_Value(9));
    ASSERT_EQ(1u, healthy.events.size());
    EXPECT_EQ(1, healthy.events[0].first);
    EXPECT_EQ(9, healthy.events[0].second);
    EXPECT_EQ(1u, failing.events.size());
    // Now both sinks fail, with different codes, so the result shows which one Fire keeps: E_FAIL
    // from the later sink, not RPC_E_SERVER_DIED from the earlier.
    healthy.result = E_FAIL;
    EXPECT_EQ(E_FAIL, object->Fire(2, 1)) << "the last sink's failure is the result";
    EXPECT_EQ(2u, failing.events.size()) << "a failing sink stays connected";
}

// A client's last Release can arrive while one of the object's sinks is being called (COM
// delivers incoming calls during an outgoing one). The firing loop must still read a live list:
// the object goes only when the loop is done, and the sinks after the caller are still called.
TEST_F(ConnectionPoint, FinalReleaseDuringACallWaitsForTheLoopToEnd)
{
    struct Case {
        const char* name;
        int sinks;
        int releaser;  // the sink whose call drops the last reference
    };
    const Case cases[] = {
        {"first of two", 2, 0},
        {"first of three", 3, 0},
        {"middle of three", 3, 1},
        {"last of three", 3, 2},
    };
    for (const Case& c : cases) {
        // SetUp runs once per test, not per case, so without this the release count would carry
        // over from the case before.
        ResetLifetime();
        // Left without an owning pointer, because the releasing sink drops this one reference
        // itself; a smart pointer would release it a second time.
        CTestCounterObject* object = NewCounter();
        ASSERT_NE(nullptr, object);
        RecordingSink sinks[3];
        for (int i = 0; i < c.sinks; ++i) {
            DWORD cookie = 0;
            ASSERT_EQ(S_OK, object->Advise(&sinks[i], &cookie)) << c.name;
        }
        // Stays -1 if the releasing sink is not called, which fails the check for 0 as well.
        int finalReleasesInsideTheCall = -1;
        sinks[c.releaser].onInvoke = [&] {
            object->GetUnknown()->Release();
            // Reads the global record, not the object, which might already be gone here. A 1 would
            // mean that the Release above ran FinalRelease at once.
            finalReleasesInsideTheCall = g_lifetime.finalReleaseCalls;
        };
        // For "first of two", sink 0 drops the last outside reference during its call and still
        // sees 0 final releases. Sink 1 then gets its 7, and only after that does the object go,
        // taking the count to 1 and both m_refs to 0.
        object->Fire(1, 7);  // the object may be gone when this returns
        EXPECT_EQ(0, finalReleasesInsideTheCall) << c.name << ": destroyed inside its own firing loop";
        EXPECT_EQ(1, g_lifetime.finalReleaseCalls) << c.name << ": released once the loop ended";
        for (int i = 0; i < c.sinks; ++i) {
            ASSERT_EQ(1u, sinks[i].events.size()) << c.name << ", sink " << i;
            EXPECT_EQ(7, sinks[i].events[0].second) << c.name << ", sink " << i;
            EXPECT_EQ(0u, sinks[i].m_refs) << c.name << ", sink " << i << " released with the object";
        }
    }
}

}  // namespace
}  // namespace AtlComTests
