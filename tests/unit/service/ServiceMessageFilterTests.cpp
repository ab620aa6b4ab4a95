// The serving thread's message filter: which calls it takes once a stop has been requested, and
// that COM really asks it while the thread waits and takes the calls it lets through.
#include <windows.h>

#include <gtest/gtest.h>
#include <ocidl.h>

#include <atomic>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceMessageFilter.h"
#include "support/ApartmentTest.h"
#include "support/TestThread.h"

namespace {

// COM carries a proxy's remote AddRef, Release and QueryInterface as calls on this interface and
// its successor below. Were the filter to turn these away, a client letting go during the stop
// could not release its objects.
const IID kIRemUnknown = {0x00000131, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIRemUnknown2 = {0x00000143, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// One row of the verdict table. The interface is held by pointer so that a row can name a constant
// defined elsewhere, and the last field is printed when the row fails.
struct VerdictCase {
    bool stopRequested;
    const IID* iid;
    DWORD verdict;
    const char* why;
};

// Before the stop every call is taken; after it only what lets the service end.
const VerdictCase kVerdicts[] = {
    {false, &IID_IWelkoUpdater, SERVERCALL_ISHANDLED, "a running service serves its clients"},
    {false, &IID_IConnectionPoint, SERVERCALL_ISHANDLED, "a running service connects sinks"},
    {true, &IID_IWelkoUpdater, SERVERCALL_REJECTED, "no method call once stopping"},
    {true, &IID_IConnectionPointContainer, SERVERCALL_REJECTED, "no connection point looked up"},
    {true, &IID_IConnectionPoint, SERVERCALL_REJECTED, "no sink connected or disconnected"},
    {true, &IID_IUnknown, SERVERCALL_REJECTED, "nothing unnamed"},
    {true, &kIRemUnknown, SERVERCALL_ISHANDLED, "releases end work"},
    {true, &kIRemUnknown2, SERVERCALL_ISHANDLED, "releases end work"},
    {true, &IID_IDispatch, SERVERCALL_ISHANDLED, "the job threads' calls, which the stop waits for"},
    {true, &IID_IClassFactory, SERVERCALL_ISHANDLED, "the factory answers CO_E_SERVER_STOPPING itself"},
};

TEST(ServiceMessageFilter, TakesOnlyWhatHelpsToEndOnceStopping)
{
    // Each row is checked at two levels: first the bare decision function, then the filter object
    // COM would call, which must agree with it.
    for (const VerdictCase& c : kVerdicts) {
        EXPECT_EQ(c.verdict, IncomingCallVerdict(c.stopRequested, *c.iid)) << c.why;

        // The filter reads the flag at each call, not when it was made.
        std::atomic<bool> stopRequested{!c.stopRequested};
        ATL::CComPtr<IMessageFilter> filter(new CServiceMessageFilter(stopRequested));
        // The flag started as the opposite of the row's value. For the IUnknown row it is false at
        // construction and true here, so a filter that had copied it would answer
        // SERVERCALL_ISHANDLED and fail.
        stopRequested = c.stopRequested;
        // The object is null and the method number is the same for all rows, so the verdict can
        // depend only on the interface and the flag.
        INTERFACEINFO info = {nullptr, *c.iid, 3};
        EXPECT_EQ(c.verdict, filter->HandleInComingCall(CALLTYPE_TOPLEVEL, nullptr, 0, &info)) << c.why;
        EXPECT_EQ(c.verdict, filter->HandleInComingCall(CALLTYPE_NESTED, nullptr, 0, &info)) << c.why;
    }
}

TEST(ServiceMessageFilter, ACallThatNamesNoInterfaceIsRejectedOnlyOnceStopping)
{
    std::atomic<bool> stopRequested{false};
    ATL::CComPtr<IMessageFilter> filter(new CServiceMessageFilter(stopRequested));
    EXPECT_EQ(static_cast<DWORD>(SERVERCALL_ISHANDLED),
              filter->HandleInComingCall(CALLTYPE_TOPLEVEL, nullptr, 0, nullptr));
    // The same filter is asked again, so only the flag can account for the changed answer.
    stopRequested = true;
    EXPECT_EQ(static_cast<DWORD>(SERVERCALL_REJECTED),
              filter->HandleInComingCall(CALLTYPE_TOPLEVEL, nullptr, 0, nullptr));
}

// An object of the serving thread that counts its calls and notes its end.
class CountingEnum final : public IEnumUnknown {
public:
    // Both counters are held by reference and written from the object's own methods, so they must
    // outlive its last Release.
    CountingEnum(std::atomic<int>& resets, std::atomic<bool>& destroyed)
        : m_resets(resets), m_destroyed(destroyed)
    {
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // Refusing everything else, IMarshal included, leaves COM to its standard marshaling,
        // which brings another apartment's calls to the serving thread.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IEnumUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ::InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG refs = ::InterlockedDecrement(&m_refs);
        if (refs == 0) {
            // Noted before the delete, since the member cannot be reached afterwards; the count is
            // returned from a local for the same reason.
            m_destroyed = true;
            delete this;
        }
        return refs;
    }
    STDMETHODIMP Next(ULONG, IUnknown**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP Reset() override
    {
        ++m_resets;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumUnknown**) override { return E_NOTIMPL; }

private:
    // Starts at zero, so the first holder's AddRef makes it 1 and that holder's Release would
    // destroy the object unless another reference was taken.
    LONG m_refs = 0;
    std::atomic<int>& m_resets;
    std::atomic<bool>& m_destroyed;
};

using ServiceMessageFilterInApartment = TestSupport::ApartmentTest;

// The test's thread serves as the service thread does while it waits in a call of its own: in a
// wait that takes incoming calls. Another apartment calls it before and after the stop request.
TEST_F(ServiceMessageFilterInApartment, AWaitingThreadRejectsCallsButTakesReleasesOnceStopping)
{
    // Declared ahead of the filter, which refers to it, so that it is destroyed later.
    std::atomic<bool> stopRequested{false};
    ATL::CComPtr<IMessageFilter> filter(new CServiceMessageFilter(stopRequested));
    ScopedMessageFilter filtering(filter);
    ASSERT_EQ(S_OK, filtering.Result());

    std::atomic<int> resets{0};
    std::atomic<bool> destroyed{false};
    auto* object = new CountingEnum(resets, destroyed);
    IStream* stream = nullptr;
    {
        // This local reference ends with the block. From then on the marshaled reference in the
        // stream keeps the object alive, so the caller's release is the last one.
        ATL::CComPtr<IEnumUnknown> served(object);
        ASSERT_EQ(S_OK, ::CoMarshalInterThreadInterfaceInStream(IID_IEnumUnknown, served, &stream));
    }

    // Manual-reset events stay signalled, so a set that comes before the matching wait is not
    // lost.
    System::ScopedHandle firstCallDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle stopSet(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle released(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The results start as failures, so a call skipped for want of a proxy cannot pass for a
    // success.
    HRESULT unmarshalled = E_FAIL;
    HRESULT before = E_FAIL;
    HRESULT after = E_FAIL;
    {
        TestSupport::TestThread caller([&] {
            // The multithreaded apartment differs from the serving thread's, so the caller gets a
            // proxy and not the bare pointer.
            System::ScopedCoInitialize apartment(COINIT_MULTITHREADED);
            {
                // The inner block releases the proxy while COM is still initialised on this thread
                // and before the last event is set.
                ATL::CComPtr<IEnumUnknown> proxy;
                unmarshalled = ::CoGetInterfaceAndReleaseStream(stream, IID_IEnumUnknown,
                                                                reinterpret_cast<void**>(&proxy));
                if (proxy) before = proxy->Reset();
                ::SetEvent(firstCallDone.Get());
                ::WaitForSingleObject(stopSet.Get(), 10000);
                if (proxy) after = proxy->Reset();
            }
            ::SetEvent(released.Get());
        });
        DWORD index = 0;
        HANDLE first = firstCallDone.Get();
        // This wait dispatches incoming COM calls in a single-threaded apartment. A plain wait
        // would block the caller's Reset, and with it the event awaited here, until the timeout.
        EXPECT_EQ(S_OK, ::CoWaitForMultipleHandles(0, 10000, 1, &first, &index));
        // Set before the event that lets the caller go on; the other way round, its second Reset
        // could arrive while the flag was still false.
        stopRequested = true;
        ::SetEvent(stopSet.Get());
        HANDLE last = released.Get();
        // Both the rejected Reset and the proxy's release arrive during this wait.
        EXPECT_EQ(S_OK, ::CoWaitForMultipleHandles(0, 10000, 1, &last, &index));
    }

    ASSERT_EQ(S_OK, unmarshalled);
    EXPECT_EQ(S_OK, before) << "served before the stop";
    EXPECT_EQ(RPC_E_CALL_REJECTED, after) << "rejected once stopping";
    EXPECT_EQ(1, resets) << "the rejected call never ran";
    EXPECT_TRUE(destroyed) << "the caller's release still reached the object";
}

}  // namespace
