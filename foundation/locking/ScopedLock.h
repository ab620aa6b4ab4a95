// Holds a lock for the life of a scope, exceptions included.
#pragma once

#include "foundation/locking/Lockable.h"

namespace Locking {

class ScopedLock {
public:
    explicit ScopedLock(Lockable& lock) : m_pLock(&lock) { m_pLock->Lock(); }
    ~ScopedLock() { m_pLock->Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable* m_pLock;
};

}  // namespace Locking
