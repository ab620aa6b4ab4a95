// The relay that stands in a connection point for a client's sink: a sink of another apartment
// whose event call hangs holds its caller at most one short wait, still receives every event in the
// order fired once it pumps, and loses its last reference only after the relay has gone; a sink of
// the caller's own apartment is stored and called as it is.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "support/ApartmentTest.h"
#include "support/RecordingSink.h"
#include "support/TestThread.h"
#include "support/UpdaterClient.h"
#include "updater/ClientSinkRelay.h"

using namespace TestSupport;

namespace {

HRESULT FireOne(IUnknown* stored, DISPID dispid, long value)
{
    ATL::CComPtr<IDispatch> dispatch;
    const HRESULT hr = stored->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr)) return hr;
    VARIANTARG argument;
    ::VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    return dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                            nullptr);
}

class ClientSinkRelay : public ApartmentTest {};

TEST_F(ClientSinkRelay, ASinkOfTheCallersOwnApartmentIsStoredAsItIs)
{
    RecordingSink sink(DIID__IWelkoUpdaterEvents);
    ATL::CComPtr<IUnknown> stored;
    ASSERT_EQ(S_FALSE, ClientSinks::RelayFor(&sink, DIID__IWelkoUpdaterEvents, &stored));
    EXPECT_EQ(static_cast<IUnknown*>(static_cast<IDispatch*>(&sink)), stored.p);
    EXPECT_EQ(S_OK, FireOne(stored, 1, 2));
    EXPECT_EQ((std::vector<std::pair<DISPID, long>>{{1, 2}}), sink.Events());
}

TEST_F(ClientSinkRelay, AHungSinkHoldsTheCallerOnceAndGetsEveryEventInOrderWhenItWakes)
{
    // The sink lives in an apartment of its own thread; its first event call hangs (as a client's
    // handler that never returns) until thawed. The thread pumps until the sink has every event
    // and only its own reference.
    RecordingSink* sink = RecordingSink::New(DIID__IWelkoUpdaterEvents);
    System::ScopedHandle marshalled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle thaw(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    volatile LONG calls = 0;
    sink->onInvoke = [&] {
        if (::InterlockedIncrement(&calls) == 1) ::WaitForSingleObject(thaw.Get(), 10000);
    };
    IStream* stream = nullptr;
    std::vector<std::pair<DISPID, long>> received;
    bool released = false;
    constexpr long kEvents = 6;
    TestThread client(
        [&] {
            System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
            sink->AddRef();
            ::CoMarshalInterThreadInterfaceInStream(IID_IDispatch, static_cast<IDispatch*>(sink), &stream);
            ::SetEvent(marshalled.Get());
            released =
                PumpUntil([&] { return sink->m_refs == 1 && sink->Events().size() == kEvents; }, 20000);
            received = sink->Events();
            sink->Release();
        },
        30000);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(marshalled.Get(), 10000));
    ASSERT_NE(nullptr, stream);
    ATL::CComPtr<IDispatch> proxy;
    ASSERT_EQ(S_OK,
              ::CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&proxy)));

    ATL::CComPtr<IUnknown> stored;
    ASSERT_EQ(S_OK, ClientSinks::RelayFor(proxy, DIID__IWelkoUpdaterEvents, &stored));
    EXPECT_NE(static_cast<IUnknown*>(proxy.p), stored.p);
    proxy.Release();
    const DWORD start = ::GetTickCount();
    for (long i = 1; i <= kEvents; ++i) EXPECT_EQ(S_OK, FireOne(stored, i % 2 ? 2 : 1, i));
    const DWORD took = ::GetTickCount() - start;
    // The first event waits its moment; the sink is then slow, and the rest are only queued.
    EXPECT_GE(took, ClientSinks::kDeliveryWaitMs - 50);
    EXPECT_LT(took, ClientSinks::kDeliveryWaitMs + 400);
    EXPECT_EQ(1, calls) << "a call went on while the first one hung";
    stored.Release();
    ::SetEvent(thaw.Get());
    ASSERT_TRUE(client.Join());
    EXPECT_TRUE(released) << "the relay's release did not reach the sink";
    std::vector<std::pair<DISPID, long>> expected;
    for (long i = 1; i <= kEvents; ++i) expected.emplace_back(i % 2 ? 2 : 1, i);
    EXPECT_EQ(expected, received);
}

TEST_F(ClientSinkRelay, ASinkThatAnswersIsWaitedForAndHasEachEventBeforeTheCallReturns)
{
    RecordingSink* sink = RecordingSink::New(DIID__IWelkoUpdaterEvents);
    System::ScopedHandle marshalled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    IStream* stream = nullptr;
    TestThread client(
        [&] {
            System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
            sink->AddRef();
            ::CoMarshalInterThreadInterfaceInStream(IID_IDispatch, static_cast<IDispatch*>(sink), &stream);
            ::SetEvent(marshalled.Get());
            PumpUntil(
                [&] { return ::WaitForSingleObject(done.Get(), 0) == WAIT_OBJECT_0 && sink->m_refs == 1; },
                10000);
            sink->Release();
        },
        30000);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(marshalled.Get(), 10000));
    ATL::CComPtr<IDispatch> proxy;
    ASSERT_EQ(S_OK,
              ::CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&proxy)));
    ATL::CComPtr<IUnknown> stored;
    ASSERT_EQ(S_OK, ClientSinks::RelayFor(proxy, DIID__IWelkoUpdaterEvents, &stored));
    proxy.Release();
    for (long i = 1; i <= 3; ++i) {
        ASSERT_EQ(S_OK, FireOne(stored, 2, i * 10));
        EXPECT_EQ(static_cast<size_t>(i), sink->Events().size()) << "event " << i << " had not arrived";
    }
    stored.Release();
    ::SetEvent(done.Get());
    EXPECT_TRUE(client.Join());
}

}  // namespace
