// A process-wide object that is made once and never destroyed. For what threads of the process
// may still use while it exits: static destruction runs on the exiting thread while others can
// still be running, and an object destroyed under them would be read after its end. The process's
// end releases what such an object holds.
#pragma once

#include <new>
#include <utility>

namespace System {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        new (m_storage) T(std::forward<Args>(args)...);
    }
    // Trivial on purpose: no exit handler is registered for it.
    ~NoDestructor() = default;
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() noexcept { return *Get(); }
    T* operator->() noexcept { return Get(); }
    T* Get() noexcept { return std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace System
