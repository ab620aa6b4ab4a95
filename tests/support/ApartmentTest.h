// The one apartment per test that the COM object tests run in: the test's thread joins a
// single-threaded apartment before the test's own set-up and leaves it after the test's own
// tear-down, also when the set-up failed half-way.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/system/NoDestructor.h"
#include "platform/system/ScopedCoInitialize.h"

namespace TestSupport {

// Fixture is the fixture that the test would have used otherwise.
template <class Fixture>
class InApartment : public Fixture {
protected:
    // A fixture with a set-up of its own calls this first and returns on a fatal failure; one with
    // a tear-down of its own calls TearDown last.
    void SetUp() override
    {
        m_apartment.emplace(COINIT_APARTMENTTHREADED);
        ASSERT_TRUE(m_apartment->Succeeded()) << "CoInitializeEx: 0x" << std::hex << m_apartment->Result();
    }
    void TearDown() override { m_apartment.reset(); }

    // What joining the apartment returned (S_OK for a thread that was in none).
    HRESULT ApartmentResult() const { return m_apartment ? m_apartment->Result() : CO_E_NOTINITIALIZED; }

private:
    std::optional<System::ScopedCoInitialize> m_apartment;
};

class ApartmentTest : public InApartment<::testing::Test> {};

// Keeps the calling thread in a single-threaded apartment until the process ends, so that the
// apartment of each ApartmentTest is this one (its own join and leave only count) and never goes
// between tests. For a suite whose sinks the service calls: a call into the client that is still
// being dispatched when its thread leaves the last apartment reference to COM's dispatching
// thread, which under Wine then ends the apartment there and hangs waiting for its own call (every
// later call into this process hangs behind it). A service in another process may call or release
// a sink at any time, so only an apartment that stays closes that window. Call it from the
// suite's SetUpTestSuite, which runs on the tests' thread. False when the thread could not join.
inline bool KeepThreadInApartmentForTheProcess()
{
    static System::NoDestructor<System::ScopedCoInitialize> apartment(COINIT_APARTMENTTHREADED);
    return apartment->Succeeded();
}

}  // namespace TestSupport
