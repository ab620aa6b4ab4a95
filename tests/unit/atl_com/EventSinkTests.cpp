// IDispEventSimpleImpl: a sink map entry per event, handlers called through DispCallFunc with
// the declared parameter types, advise and unadvise through the source's container.
#include <windows.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <vector>

#include "AtlComTestSupport.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComVariant.h"
#include "platform/atl/IDispEventSimpleImpl.h"

namespace AtlComTests {
namespace {

// Connects a sink object to a counter's events and records each call that reaches a handler. An
// event enters through the sink's event dispatch, is matched by control id and DISPID in the sink
// map, has its arguments converted to the types in kOneLong, and ends as an entry in m_received.
// The tests drive that path from a real source or by calling Invoke themselves. The event cookie
// tells whether the sink is connected, and the sink's reference count shows who holds it.
const ATL::_ATL_FUNC_INFO kOneLong = {CC_STDCALL, VT_EMPTY, 1, {VT_I4}};

// The class has two IDispatch bases: one is the object's own, listed in the COM map, and the other
// receives events and is reached through GetEventDispatch. They share one reference count but
// answer QueryInterface differently.
class CTestEventSink : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                       public ATL::IDispatchImpl<IDispatch, &IID_IDispatch, &ATL::CAtlModule::m_libid, 1, 0>,
                       public ATL::IDispEventSimpleImpl<1, CTestEventSink, &DIID__IAtlTestEvents> {
public:
    struct Received {
        int handler;
        LONG value;
        bool operator==(const Received& other) const
        {
            return handler == other.handler && value == other.value;
        }
    };

    BEGIN_COM_MAP(CTestEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    BEGIN_SINK_MAP(CTestEventSink)
    SINK_ENTRY_INFO(1, DIID__IAtlTestEvents, 1, &CTestEventSink::OnFirst, &kOneLong)
    SINK_ENTRY_INFO(1, DIID__IAtlTestEvents, 2, &CTestEventSink::OnSecond, &kOneLong)
    SINK_ENTRY_INFO(2, DIID__IAtlTestEvents, 3, &CTestEventSink::OnFirst, &kOneLong)
    END_SINK_MAP()

    void __stdcall OnFirst(LONG value) { m_received.push_back({1, value}); }
    // The handlers must be __stdcall and take one LONG, because the call is built from kOneLong
    // (CC_STDCALL, one VT_I4) and not from the C++ signature. A mismatch would corrupt the call
    // without a compiler error.
    void __stdcall OnSecond(LONG value) { m_received.push_back({2, value}); }

    // Entries stay in order of arrival, so comparing the whole vector also checks the order of the
    // events.
    std::vector<Received> m_received;
};

using EventSink = ApartmentTest;

std::ostream& operator<<(std::ostream& out, const CTestEventSink::Received& r)
{
    return out << "handler " << r.handler << " value " << r.value;
}

// A new sink, and the one reference that keeps it: the test's.
ATL::CComPtr<ATL::CComObject<CTestEventSink>> NewSink()
{
    ATL::CComObject<CTestEventSink>* sink = nullptr;
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. On failure
    // the returned pointer is empty, which callers check.
    EXPECT_EQ(S_OK, ATL::CComObject<CTestEventSink>::CreateInstance(&sink));
    return ATL::CComPtr<ATL::CComObject<CTestEventSink>>(sink);
}

TEST_F(EventSink, ReceivesBothEventsWithTheirArgumentsThroughTheSinkMap)
{
    ATL::CComPtr<IUnknown> counterOwner;
    CTestCounterObject* counter = NewCounter();
    ASSERT_NE(nullptr, counter);
    // Takes over the reference that NewCounter handed out; the raw pointer stays usable for as
    // long as this owner lives.
    counterOwner.Attach(counter->GetUnknown());
    const ATL::CComPtr<ATL::CComObject<CTestEventSink>> sink = NewSink();
    ASSERT_NE(nullptr, sink.p);

    EXPECT_EQ(ATL::kDispEventNoCookie, sink->m_dwEventCookie);
    ASSERT_EQ(S_OK, sink->DispEventAdvise(counterOwner));
    EXPECT_NE(ATL::kDispEventNoCookie, sink->m_dwEventCookie);
    EXPECT_EQ(2, sink->m_dwRef) << "the source's reference to the event interface is the sink's own";
    EXPECT_EQ(E_UNEXPECTED, sink->DispEventAdvise(counterOwner)) << "advised already";

    // put_Value fires event 1 with the new value. Add fires event 2 with the amount, so -3 is
    // recorded and not the total of 4.
    ASSERT_EQ(S_OK, counter->put_Value(7));
    LONG total = 0;
    ASSERT_EQ(S_OK, counter->Add(-3, &total));
    // The smallest LONG has to be written as a subtraction, since 2147483648 does not fit the type
    // before the minus sign is applied.
    ASSERT_EQ(S_OK, counter->put_Value(-2147483647 - 1));
    const std::vector<CTestEventSink::Received> expected = {{1, 7}, {2, -3}, {1, -2147483647 - 1}};
    EXPECT_EQ(expected, sink->m_received);

    ASSERT_EQ(S_OK, sink->DispEventUnadvise(counterOwner));
    EXPECT_EQ(ATL::kDispEventNoCookie, sink->m_dwEventCookie);
    EXPECT_EQ(1, sink->m_dwRef);
    counter->put_Value(8);
    EXPECT_EQ(expected.size(), sink->m_received.size()) << "no event after unadvise";
    EXPECT_EQ(CONNECT_E_NOCONNECTION, sink->DispEventUnadvise(counterOwner));
}

TEST_F(EventSink, InvokeMatchesControlIdAndDispidAndConvertsArguments)
{
    const ATL::CComPtr<ATL::CComObject<CTestEventSink>> sink = NewSink();
    ASSERT_NE(nullptr, sink.p);
    IDispatch* events = sink->GetEventDispatch();

    struct Case {
        const char* name;
        DISPID dispid;
        ATL::CComVariant arg;
        UINT argCount;
        HRESULT expected;
        // A running total after the row, not a count for the row alone: it stays at 2 once the
        // first two rows have reached their handlers.
        size_t received;
    };
    const Case cases[] = {
        {"first event", 1, ATL::CComVariant(11), 1, S_OK, 1},
        {"string argument converted to VT_I4", 2, ATL::CComVariant(L"12"), 1, S_OK, 2},
        {"entry of another control id", 3, ATL::CComVariant(13), 1, S_OK, 2},
        {"unknown dispid", 9, ATL::CComVariant(14), 1, S_OK, 2},
        {"missing argument", 1, ATL::CComVariant(15), 0, DISP_E_BADPARAMCOUNT, 2},
        {"argument that is no number", 1, ATL::CComVariant(L"x"), 1, DISP_E_TYPEMISMATCH, 2},
    };
    // Invoke is called with no source connected. An event without a matching entry is ignored with
    // S_OK, as with DISPID 3, whose entry belongs to control id 2 while this sink uses 1.
    // Arguments that are missing or cannot be converted fail before the handler runs.
    for (const Case& c : cases) {
        // The row is const, but DISPPARAMS needs a VARIANT it may write to, so each call gets a
        // copy.
        ATL::CComVariant arg(c.arg);
        DISPPARAMS params = {&arg, nullptr, c.argCount, 0};
        EXPECT_EQ(c.expected, events->Invoke(c.dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                             &params, nullptr, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(c.received, sink->m_received.size()) << c.name;
    }
    const std::vector<CTestEventSink::Received> expected = {{1, 11}, {2, 12}};
    EXPECT_EQ(expected, sink->m_received);
}

// The event dispatch acts as a COM identity of its own: asked for IUnknown it returns itself,
// while the object returns another pointer. A source can therefore query it for the event
// interface, which the object refuses.
TEST_F(EventSink, EventInterfaceAnswersForItselfAndTheObjectDoesNot)
{
    const ATL::CComPtr<ATL::CComObject<CTestEventSink>> sink = NewSink();
    ASSERT_NE(nullptr, sink.p);
    IDispatch* events = sink->GetEventDispatch();

    struct Case {
        const IID* iid;
        const char* name;
        HRESULT fromEvents;
        HRESULT fromObject;
    };
    const Case cases[] = {
        {&DIID__IAtlTestEvents, "_IAtlTestEvents", S_OK, E_NOINTERFACE},
        {&IID_IDispatch, "IDispatch", S_OK, S_OK},
        {&IID_IUnknown, "IUnknown", S_OK, S_OK},
        {&IID_IAtlTestCounter, "IAtlTestCounter", E_NOINTERFACE, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        ATL::CComPtr<IUnknown> fromEvents, fromObject;
        EXPECT_EQ(c.fromEvents, events->QueryInterface(*c.iid, reinterpret_cast<void**>(&fromEvents)))
            << c.name;
        EXPECT_EQ(c.fromObject, sink->QueryInterface(*c.iid, reinterpret_cast<void**>(&fromObject)))
            << c.name;
        if (fromEvents) {
            EXPECT_EQ(static_cast<IUnknown*>(events), fromEvents.p) << c.name;
        }
        if (fromObject) {
            EXPECT_NE(static_cast<IUnknown*>(events), fromObject.p) << c.name;
        }
    }
    // References taken through either identity landed in the same count and were released with
    // each row's pointers.
    EXPECT_EQ(1, sink->m_dwRef);
}

TEST_F(EventSink, AdviseFailsWithTheSourcesAnswer)
{
    const ATL::CComPtr<ATL::CComObject<CTestEventSink>> sink = NewSink();
    ASSERT_NE(nullptr, sink.p);
    RecordingSink notASource;
    EXPECT_EQ(E_NOINTERFACE, sink->DispEventAdvise(&notASource)) << "no connection point container";

    ATL::CComPtr<IUnknown> counter;
    counter.Attach(NewCounter()->GetUnknown());
    // The counter is a container but has no connection point for this interface, so the lookup
    // fails where the previous case failed on the container itself. The cookie must stay unset,
    // because a set one makes a later advise return E_UNEXPECTED.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, sink->DispEventAdvise(counter, &IID_IPropertyNotifySink));
    EXPECT_EQ(ATL::kDispEventNoCookie, sink->m_dwEventCookie);
}

}  // namespace
}  // namespace AtlComTests
