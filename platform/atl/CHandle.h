// ATL's CHandle: owns one kernel handle (null when empty) and closes it when it goes; closing keeps
// the thread's last error.
#pragma once

#include <windows.h>

#include "platform/system/LastError.h"

namespace ATL {

class CHandle {
public:
    CHandle() noexcept = default;
    explicit CHandle(HANDLE h) noexcept : m_h(h) {}
    CHandle(CHandle& other) noexcept : m_h(other.Detach()) {}  // ownership moves, as in ATL
    CHandle& operator=(CHandle& other) noexcept
    {
        if (this != &other) Attach(other.Detach());
        return *this;
    }
    ~CHandle() { Close(); }

    operator HANDLE() const noexcept { return m_h; }

    void Attach(HANDLE h) noexcept
    {
        Close();
        m_h = h;
    }
    HANDLE Detach() noexcept
    {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    void Close() noexcept
    {
        if (!m_h) return;
        System::LastErrorPreserver keep;
        ::CloseHandle(m_h);
        m_h = nullptr;
    }

    HANDLE m_h = nullptr;
};

}  // namespace ATL
