// The holder family's invariants, which every owner in the product leans on: each value is closed
// exactly once, by its last owner; a holder that was moved from is empty; closing keeps the thread's
// last error; both HANDLE kinds take null and INVALID_HANDLE_VALUE alike as "no handle"; and each
// successful COM initialisation is balanced, a failed one never.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/LastError.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

namespace {

// Every close in order. Close also sets a last error of its own, as a failing CloseHandle does, so
// that a holder that let it through would show.
std::vector<int> g_closed;

struct RecordingTraits {
    using Type = int;
    static Type Invalid() noexcept { return 0; }
    static void Close(Type value) noexcept
    {
        g_closed.push_back(value);
        ::SetLastError(ERROR_INVALID_HANDLE);
    }
};
using Recorded = System::ScopedHolder<RecordingTraits>;

TEST(ScopedHolder, EachValueIsClosedOnceByItsLastOwner)
{
    const struct {
        const char* what;
        std::function<void()> scenario;  // the holders live in the scenario's own scope
        std::vector<int> closed;         // in this order
    } rows[] = {
        {"the end of the scope closes the held value", [] { Recorded a(1); }, {1}},
        {"an empty holder closes nothing", [] { Recorded a; }, {}},
        {"Reset closes the old value now and the new one at the end",
         [] {
             Recorded a(1);
             a.Reset(2);
             EXPECT_EQ(std::vector<int>{1}, g_closed);
         },
         {1, 2}},
        {"Reset to the value already held closes nothing early",
         [] {
             Recorded a(1);
             a.Reset(1);
         },
         {1}},
        {"Release hands the value on unclosed and leaves the holder empty",
         [] {
             Recorded a(1);
             EXPECT_EQ(1, a.Release());
             EXPECT_FALSE(a);
         },
         {}},
        {"Receive closes what was held before the call fills it",
         [] {
             Recorded a(1);
             *a.Receive() = 2;
         },
         {1, 2}},
        {"Close twice closes once",
         [] {
             Recorded a(1);
             a.Close();
             a.Close();
             EXPECT_FALSE(a);
         },
         {1}},
        {"move construction leaves the source empty",
         [] {
             Recorded a(1);
             Recorded b(std::move(a));
             EXPECT_FALSE(a);
             EXPECT_EQ(1, b.Get());
         },
         {1}},
        {"move assignment closes the target's value and leaves the source empty",
         [] {
             Recorded a(1);
             Recorded b(2);
             b = std::move(a);
             EXPECT_FALSE(a);
             EXPECT_EQ(1, b.Get());
         },
         {2, 1}},
        {"move assignment to itself keeps the value",
         [] {
             Recorded a(1);
             Recorded& same = a;
             a = std::move(same);
             EXPECT_EQ(1, a.Get());
         },
         {1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g_closed.clear();
        row.scenario();
        EXPECT_EQ(row.closed, g_closed) << row.what;
    }
}

TEST(ScopedHolder, ClosingKeepsTheThreadsLastError)
{
    // Each way a holder closes, with a close that sets an error of its own (see RecordingTraits).
    const struct {
        const char* what;
        std::function<void(std::optional<Recorded>&)> close;
    } rows[] = {
        {"Close", [](std::optional<Recorded>& h) { h->Close(); }},
        {"Reset", [](std::optional<Recorded>& h) { h->Reset(7); }},
        {"Receive", [](std::optional<Recorded>& h) { h->Receive(); }},
        {"move assignment onto it", [](std::optional<Recorded>& h) { *h = Recorded(); }},
        {"destruction", [](std::optional<Recorded>& h) { h.reset(); }},
    };
    for (const auto& row : rows) {
        std::optional<Recorded> holder(std::in_place, 1);
        g_closed.clear();
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        row.close(holder);
        EXPECT_EQ(std::vector<int>{1}, g_closed) << row.what << ": the value was not closed";
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError()) << row.what;
        if (holder) holder->Release();
    }

    ::SetLastError(ERROR_ACCESS_DENIED);
    {
        System::LastErrorPreserver keep;
        ::SetLastError(ERROR_INVALID_PARAMETER);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), keep.Saved());
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError()) << "the preserver itself";
}

// Whether a holder of this kind takes value as a handle it owns.
template <class Holder>
bool Owns(HANDLE value)
{
    Holder holder(value);
    const bool owns = holder.IsValid();
    EXPECT_EQ(owns, static_cast<bool>(holder));
    holder.Release();  // the values in the table are not ours to close
    return owns;
}

// Puts a new event into a holder of this kind, closes it and says whether the handle is gone.
template <class Holder>
bool ClosesARealHandle()
{
    Holder holder(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!holder) return false;
    const HANDLE value = holder.Get();
    DWORD flags = 0;
    if (!::GetHandleInformation(value, &flags)) return false;
    holder.Close();
    return !holder && !::GetHandleInformation(value, &flags);
}

TEST(ScopedHolder, BothHandleKindsTakeNullAndInvalidHandleValueAsNoHandle)
{
    // Kernel functions fail with one or the other, and a failure kept in the other kind of holder
    // must not be taken for a handle.
    const struct {
        const char* what;
        std::function<bool(HANDLE)> owns;
        HANDLE value;
    } rows[] = {
        {"ScopedHandle, null", Owns<System::ScopedHandle>, nullptr},
        {"ScopedHandle, INVALID_HANDLE_VALUE", Owns<System::ScopedHandle>, INVALID_HANDLE_VALUE},
        {"ScopedFileHandle, null", Owns<System::ScopedFileHandle>, nullptr},
        {"ScopedFileHandle, INVALID_HANDLE_VALUE", Owns<System::ScopedFileHandle>, INVALID_HANDLE_VALUE},
    };
    for (const auto& row : rows) EXPECT_FALSE(row.owns(row.value)) << row.what;

    EXPECT_TRUE(ClosesARealHandle<System::ScopedHandle>()) << "ScopedHandle with an event";
    EXPECT_TRUE(ClosesARealHandle<System::ScopedFileHandle>()) << "ScopedFileHandle with an event";
    // What an empty holder hands to a call that wants a handle.
    EXPECT_EQ(nullptr, System::ScopedHandle().Get());
    EXPECT_EQ(INVALID_HANDLE_VALUE, System::ScopedFileHandle().Get());
}

TEST(ScopedHolder, CoTaskMemHolderTakesWhatTheComAllocatorHandsOut)
{
    System::ScopedCoTaskString text;
    ASSERT_EQ(S_OK, ::StringFromCLSID(CLSID_StdGlobalInterfaceTable, text.Receive()));
    ASSERT_TRUE(text);
    EXPECT_STREQ(L"{00000323-0000-0000-C000-000000000046}", text.Get());
    text.Close();
    EXPECT_FALSE(text);
}

TEST(ScopedCoInitialize, EachSuccessIsBalancedAndAFailureLeavesTheApartmentAlone)
{
    // On a thread of its own, so that no other test's apartment is involved.
    std::thread([] {
        System::ScopedCoInitialize outer;
        ASSERT_EQ(S_OK, outer.Result());
        {
            System::ScopedCoInitialize again;
            EXPECT_EQ(S_FALSE, again.Result()) << "the thread is in its apartment already";
            System::ScopedCoInitialize other(COINIT_MULTITHREADED);
            EXPECT_EQ(RPC_E_CHANGED_MODE, other.Result());
            EXPECT_FALSE(other.Succeeded());
        }
        {
            System::ScopedCoInitialize probe;
            EXPECT_EQ(S_FALSE, probe.Result())
                << "the failed and the repeated initialisation ended the apartment";
        }
        outer.Uninitialize();
        System::ScopedCoInitialize multithreaded(COINIT_MULTITHREADED);
        EXPECT_EQ(S_OK, multithreaded.Result()) << "the last balanced uninitialise did not end the apartment";
    }).join();
}

// A thread that a helper put into its apartment hands the one CoUninitialize it owes to the holder;
// a failed join is handed over too, and then nothing is uninitialised.
TEST(ScopedCoInitialize, AnAdoptedJoinIsLeftOnceAndAnAdoptedFailureNever)
{
    std::thread([] {
        {
            System::ScopedCoInitialize adopted(System::ScopedCoInitialize::Adopt{},
                                               ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            ASSERT_EQ(S_OK, adopted.Result());
            {
                System::ScopedCoInitialize failed(System::ScopedCoInitialize::Adopt{},
                                                  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
                EXPECT_EQ(RPC_E_CHANGED_MODE, failed.Result());
                EXPECT_FALSE(failed.Succeeded());
            }
            System::ScopedCoInitialize probe;
            EXPECT_EQ(S_FALSE, probe.Result()) << "the adopted failure ended the apartment";
        }
        System::ScopedCoInitialize multithreaded(COINIT_MULTITHREADED);
        EXPECT_EQ(S_OK, multithreaded.Result()) << "the adopted join was not left at the end of its scope";
    }).join();
}

}  // namespace
