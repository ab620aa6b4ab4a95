// One owner per resource, declared by type: a move-only holder parameterised by a small traits
// struct that names the resource's type, its "no resource" value and how to close it.
//
// Closing never clobbers the thread's last error: callers read GetLastError() after a holder has
// gone out of scope in several places, so Close() saves and restores it around the release.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <utility>

namespace System {

template <typename Traits>
class ScopedHolder {
public:
    using Type = typename Traits::Type;

    ScopedHolder() noexcept : m_value(Traits::Invalid()) {}
    explicit ScopedHolder(Type value) noexcept : m_value(value) {}
    ~ScopedHolder() { Close(); }

    ScopedHolder(const ScopedHolder&) = delete;
    ScopedHolder& operator=(const ScopedHolder&) = delete;
    ScopedHolder(ScopedHolder&& other) noexcept : m_value(other.Release()) {}
    ScopedHolder& operator=(ScopedHolder&& other) noexcept
    {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    bool IsValid() const noexcept { return m_value != Traits::Invalid(); }
    explicit operator bool() const noexcept { return IsValid(); }
    Type Get() const noexcept { return m_value; }

    // Closes what is held and takes ownership of value.
    void Reset(Type value = Traits::Invalid()) noexcept
    {
        if (value == m_value) return;
        Close();
        m_value = value;
    }

    // Gives up ownership without closing.
    Type Release() noexcept
    {
        Type value = m_value;
        m_value = Traits::Invalid();
        return value;
    }

    // For APIs that return the resource through an out parameter. Closes what was held first.
    Type* Receive() noexcept
    {
        Close();
        return &m_value;
    }

    void Close() noexcept
    {
        if (!IsValid()) return;
        const DWORD lastError = ::GetLastError();
        Traits::Close(m_value);
        m_value = Traits::Invalid();
        ::SetLastError(lastError);
    }

private:
    Type m_value;
};

struct HandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};

// CreateFile and friends report failure as INVALID_HANDLE_VALUE rather than null.
struct FileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};

struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::RegCloseKey(h); }
};

struct ServiceHandleTraits {
    using Type = SC_HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CloseServiceHandle(h); }
};

struct EventSourceTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::DeregisterEventSource(h); }
};

struct LocalMemTraits {
    using Type = HLOCAL;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::LocalFree(h); }
};

struct ModuleTraits {
    using Type = HMODULE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::FreeLibrary(h); }
};

using ScopedHandle = ScopedHolder<HandleTraits>;
using ScopedFileHandle = ScopedHolder<FileHandleTraits>;
using ScopedRegKey = ScopedHolder<RegKeyTraits>;
using ScopedServiceHandle = ScopedHolder<ServiceHandleTraits>;
using ScopedEventSource = ScopedHolder<EventSourceTraits>;
using ScopedLocalMem = ScopedHolder<LocalMemTraits>;
using ScopedModule = ScopedHolder<ModuleTraits>;

}  // namespace System
