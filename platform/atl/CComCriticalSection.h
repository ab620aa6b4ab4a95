// ATL's CComAutoCriticalSection and CComCritSecLock: a recursive critical section that lives as
// long as its owner, and a scope that holds it. The ground floor's own lock, so that the classes
// here need nothing from the floors above them.
#pragma once

#include <windows.h>

namespace ATL {

class CComAutoCriticalSection {
public:
    // Since Windows Vista initialisation cannot fail, so there is no Init step to check.
    CComAutoCriticalSection() noexcept { ::InitializeCriticalSection(&m_sec); }
    ~CComAutoCriticalSection() { ::DeleteCriticalSection(&m_sec); }
    CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
    CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;

    HRESULT Lock() noexcept
    {
        ::EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() noexcept
    {
        ::LeaveCriticalSection(&m_sec);
        return S_OK;
    }

private:
    CRITICAL_SECTION m_sec;
};

// Takes the lock at construction (unless told not to) and leaves it at the end of the scope if it
// still holds it.
template <class TLock>
class CComCritSecLock {
public:
    explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) noexcept : m_cs(cs)
    {
        if (bInitialLock) Lock();
    }
    ~CComCritSecLock()
    {
        if (m_bLocked) Unlock();
    }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;

    HRESULT Lock() noexcept
    {
        const HRESULT hr = m_cs.Lock();
        if (SUCCEEDED(hr)) m_bLocked = true;
        return hr;
    }
    void Unlock() noexcept
    {
        m_cs.Unlock();
        m_bLocked = false;
    }

private:
    TLock& m_cs;
    bool m_bLocked = false;
};

}  // namespace ATL
