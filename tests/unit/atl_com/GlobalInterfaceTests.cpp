// CComGITPtr: an interface handed to another single-threaded apartment through the Global
// Interface Table, with the call made there delivered back to the owning thread's message loop.
#include <windows.h>

#include <gtest/gtest.h>

#include "AtlComTestSupport.h"
#include "platform/atl/CComGITPtr.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComVariant.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

namespace AtlComTests {
namespace {

using GlobalInterface = ApartmentTest;

// Registers a counter in the Global Interface Table on the test's thread and uses it from a worker
// in another apartment. The worker fetches a proxy through the holder and puts a property by name,
// and that call waits until the test's thread pumps messages. Results travel back in WorkerInput,
// which the test reads after the thread has ended. The counter's reference count shows whether the
// table still holds the object.
struct WorkerInput {
    const ATL::CComGITPtr<IDispatch>* git;
    // The defaults are the failing answers, so a worker that stops early cannot pass the checks:
    // both results start as errors, and sameObjectAsOwner starts true where the test expects
    // false.
    HRESULT fetched = E_UNEXPECTED;
    HRESULT put = E_UNEXPECTED;
    bool sameObjectAsOwner = true;
    // Compared as an address; the worker makes no call through it, since it belongs to the other
    // apartment.
    IUnknown* ownerIdentity = nullptr;
};

// Sets "Value" to 77 by name, as a job thread sets its job's properties.
DWORD WINAPI Worker(void* parameter)
{
    auto* input = static_cast<WorkerInput*>(parameter);
    // Declared before the proxy, so the proxy is released while the apartment still exists.
    System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
    if (!apartment.Succeeded()) return 1;
    {
        ATL::CComPtr<IDispatch> dispatch;
        input->fetched = input->git->CopyTo(&dispatch);
        if (dispatch) {
            input->sameObjectAsOwner = static_cast<IUnknown*>(dispatch.p) == input->ownerIdentity;
            LPOLESTR names[] = {const_cast<LPOLESTR>(L"Value")};
            DISPID id = DISPID_UNKNOWN;
            input->put = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
            if (SUCCEEDED(input->put)) {
                ATL::CComVariant value(77);
                DISPID named = DISPID_PROPERTYPUT;
                DISPPARAMS params = {&value, &named, 1, 1};
                input->put = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT,
                                              &params, nullptr, nullptr, nullptr);
            }
        }
    }
    return 0;
}

// Runs the message loop until the thread ends, for at most timeoutMs.
bool PumpUntilSignalled(HANDLE handle, DWORD timeoutMs)
{
    // Fixed once before the loop, so a stream of messages cannot stretch the total wait.
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return false;
        // With one handle, WAIT_OBJECT_0 means the thread ended and WAIT_OBJECT_0 + 1 means that
        // messages are waiting. Other results are a timeout or an error and count as failure.
        const DWORD wait =
            ::MsgWaitForMultipleObjects(1, &handle, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0) return true;
        if (wait != WAIT_OBJECT_0 + 1) return false;
        MSG msg;
        // The queue is emptied before waiting again, because MsgWaitForMultipleObjects does not
        // wake for messages that an earlier look already left in the queue.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

TEST_F(GlobalInterface, AnotherApartmentCallsBackIntoTheOwningThread)
{
    const ATL::CComPtr<CTestCounterObject> counter = NewOwnedCounter();
    ASSERT_NE(nullptr, counter.p);

    ATL::CComGITPtr<IDispatch> git;
    ASSERT_EQ(S_OK, git.Attach(static_cast<IDispatch*>(counter)));
    EXPECT_NE(0u, git.GetCookie());
    EXPECT_LT(1, counter->m_dwRef) << "the table holds the object while it is registered";

    WorkerInput input;
    input.git = &git;
    input.ownerIdentity = static_cast<IDispatch*>(counter);
    System::ScopedHandle thread(::CreateThread(nullptr, 0, Worker, &input, 0, nullptr));
    ASSERT_TRUE(thread.IsValid());
    ASSERT_TRUE(PumpUntilSignalled(thread.Get(), 20000)) << "the worker's call must be delivered by our loop";

    EXPECT_EQ(S_OK, input.fetched);
    EXPECT_FALSE(input.sameObjectAsOwner) << "the other apartment gets a proxy";
    EXPECT_EQ(S_OK, input.put);
    EXPECT_EQ(77, counter->m_lValue);
    EXPECT_EQ(::GetCurrentThreadId(), counter->m_dwPutThreadId) << "the put runs in the object's apartment";

    // Saved first, because Revoke resets the holder's cookie to 0.
    const DWORD cookie = git.GetCookie();
    EXPECT_EQ(S_OK, git.Revoke());
    EXPECT_EQ(0u, git.GetCookie());
    EXPECT_EQ(1, counter->m_dwRef);
    ATL::CComGITPtr<IDispatch> stale(cookie);
    ATL::CComPtr<IDispatch> none;
    EXPECT_TRUE(FAILED(stale.CopyTo(&none))) << "a revoked cookie gives nothing";
    // The cookie is dead already, so the holder gives it up and does not revoke it a second time
    // on destruction.
    stale.Detach();
}

TEST_F(GlobalInterface, TheHolderRevokesOnDestructionAndDetachKeepsTheRegistration)
{
    const ATL::CComPtr<CTestCounterObject> counter = NewOwnedCounter();
    ASSERT_NE(nullptr, counter.p);
    {
        ATL::CComGITPtr<IDispatch> git;
        ASSERT_EQ(S_OK, git.Attach(static_cast<IDispatch*>(counter)));
        EXPECT_LT(1, counter->m_dwRef);
    }
    EXPECT_EQ(1, counter->m_dwRef);

    DWORD cookie = 0;
    {
        ATL::CComGITPtr<IDispatch> git;
        ASSERT_EQ(S_OK, git.Attach(static_cast<IDispatch*>(counter)));
        cookie = git.Detach();
    }
    EXPECT_LT(1, counter->m_dwRef) << "a detached cookie stays registered";
    {
        // A holder built from a cookie owns the registration, so leaving this block revokes what
        // the detached holder left behind and the count returns to 1.
        ATL::CComGITPtr<IDispatch> taken(cookie);
        ATL::CComPtr<IDispatch> same;
        ASSERT_EQ(S_OK, taken.CopyTo(&same));
        EXPECT_EQ(static_cast<IDispatch*>(counter), same.p) << "the owning apartment gets the object itself";
    }
    EXPECT_EQ(1, counter->m_dwRef);
}

}  // namespace
}  // namespace AtlComTests
