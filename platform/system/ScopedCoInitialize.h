// COM initialisation for the life of a scope on one thread. Every successful CoInitializeEx (S_OK,
// or S_FALSE when the thread was already in that apartment) needs its own CoUninitialize; a failed
// one (RPC_E_CHANGED_MODE: the thread is in another kind of apartment) must not get one, or it
// would end the apartment that someone else entered.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace System {

class ScopedCoInitialize {
public:
    // For a thread that a helper of its own has put into an apartment: joined is what that
    // helper's CoInitialize(Ex) returned, and the holder owes the one CoUninitialize a success needs.
    struct Adopt {};

    explicit ScopedCoInitialize(DWORD coInit = COINIT_APARTMENTTHREADED) noexcept
        : m_hr(::CoInitializeEx(nullptr, coInit))
    {
    }
    ScopedCoInitialize(Adopt, HRESULT joined) noexcept : m_hr(joined) {}
    ~ScopedCoInitialize() { Uninitialize(); }
    // Bound to its thread: neither copied nor moved.
    ScopedCoInitialize(const ScopedCoInitialize&) = delete;
    ScopedCoInitialize& operator=(const ScopedCoInitialize&) = delete;

    HRESULT Result() const noexcept { return m_hr; }
    bool Succeeded() const noexcept { return SUCCEEDED(m_hr); }

    // Leaves the apartment before the scope ends, where the order of shutdown steps matters; the
    // destructor then does nothing.
    void Uninitialize() noexcept
    {
        if (SUCCEEDED(m_hr)) ::CoUninitialize();
        m_hr = CO_E_NOTINITIALIZED;
    }

    // Leaves the apartment up past the scope: for a thread whose objects must stay reachable by
    // threads that have not ended.
    void Abandon() noexcept { m_hr = CO_E_NOTINITIALIZED; }

private:
    HRESULT m_hr;
};

}  // namespace System
