// A thread that runs a test's body next to the test. Leaving the scope waits for it, bounded; one
// still stuck by then (a lock that never comes) fails the test and is ended, so that it cannot
// outlive what it was given.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/system/ScopedHolder.h"

namespace TestSupport {

class TestThread {
public:
    static constexpr DWORD kDefaultWaitMs = 10000;

    explicit TestThread(std::function<void()> body, DWORD waitMs = kDefaultWaitMs)
        : m_body(std::move(body)), m_waitMs(waitMs)
    {
        m_thread.Reset(::CreateThread(nullptr, 0, &TestThread::Run, this, 0, nullptr));
        EXPECT_TRUE(m_thread.IsValid()) << "CreateThread failed: " << ::GetLastError();
    }
    ~TestThread()
    {
        if (!Join()) {
            ADD_FAILURE() << "test thread still running after " << m_waitMs << " ms";
            ::TerminateThread(m_thread.Get(), 1);
        }
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    // Whether the body has ended within the bound (also true when no thread could start).
    bool Join() { return !m_thread || ::WaitForSingleObject(m_thread.Get(), m_waitMs) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI Run(void* self)
    {
        static_cast<TestThread*>(self)->m_body();
        return 0;
    }

    std::function<void()> m_body;
    const DWORD m_waitMs;
    System::ScopedHandle m_thread;
};

}  // namespace TestSupport
