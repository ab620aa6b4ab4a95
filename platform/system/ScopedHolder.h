// One owner per resource, declared by type: a move-only holder parameterised by a small traits
// struct that names the resource's type, its "no resource" value and how to close it. A traits
// struct whose resource has more than one "no resource" value also says which values are valid
// (IsValid); the holder then treats every other value as empty.
//
// Invariants: each value is closed exactly once, by the holder that owns it last; a holder that
// was moved from is empty; closing never clobbers the thread's last error (callers read
// GetLastError() after a holder has gone out of scope in several places).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <winsvc.h>

#include <type_traits>
#include <utility>

#include "platform/system/LastError.h"

namespace System {

namespace Detail {

// Traits::IsValid when the traits declare one, else "anything but Invalid()".
template <typename Traits, typename = void>
struct Validity {
    static bool IsValid(typename Traits::Type value) noexcept { return value != Traits::Invalid(); }
};

template <typename Traits>
struct Validity<Traits, std::void_t<decltype(Traits::IsValid(Traits::Invalid()))>> {
    static bool IsValid(typename Traits::Type value) noexcept { return Traits::IsValid(value); }
};

}  // namespace Detail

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

    bool IsValid() const noexcept { return Detail::Validity<Traits>::IsValid(m_value); }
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
        if (IsValid()) {
            LastErrorPreserver keep;
            Traits::Close(m_value);
        }
        m_value = Traits::Invalid();
    }

private:
    Type m_value;
};

// Kernel functions report failure as null (CreateEvent, OpenProcess, ...) or as INVALID_HANDLE_VALUE
// (CreateFile, CreateToolhelp32Snapshot, ...), so both holders take either as "no handle": a
// failure stored in the wrong kind of holder is never closed. (GetCurrentProcess's pseudo-handle
// has the value of INVALID_HANDLE_VALUE and needs no closing anyway.) The two differ only in the
// value an empty holder hands out.
struct HandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static bool IsValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};

struct FileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool IsValid(Type h) noexcept { return HandleTraits::IsValid(h); }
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

// A timer queue and every timer in it. Deleted without waiting (no completion event): a callback
// still running finishes on its own, and the queue goes once it has. A deletion that reports
// ERROR_IO_PENDING for such a callback has marked the queue all the same, so the handle is spent
// either way.
struct TimerQueueTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::DeleteTimerQueueEx(h, nullptr); }
};

// A FindFirstFile search: closed with FindClose, never with CloseHandle.
struct FindHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::FindClose(h); }
};

// Memory from the COM task allocator, such as the strings that ProgIDFromCLSID, StringFromCLSID or
// BITS's GetDisplayName hand out.
template <typename T>
struct CoTaskMemTraits {
    using Type = T*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { ::CoTaskMemFree(p); }
};

using ScopedHandle = ScopedHolder<HandleTraits>;
using ScopedFileHandle = ScopedHolder<FileHandleTraits>;
using ScopedRegKey = ScopedHolder<RegKeyTraits>;
using ScopedServiceHandle = ScopedHolder<ServiceHandleTraits>;
using ScopedEventSource = ScopedHolder<EventSourceTraits>;
using ScopedLocalMem = ScopedHolder<LocalMemTraits>;
using ScopedModule = ScopedHolder<ModuleTraits>;
using ScopedFindHandle = ScopedHolder<FindHandleTraits>;
using ScopedTimerQueue = ScopedHolder<TimerQueueTraits>;
template <typename T>
using ScopedCoTaskMem = ScopedHolder<CoTaskMemTraits<T>>;
using ScopedCoTaskString = ScopedCoTaskMem<wchar_t>;

}  // namespace System
