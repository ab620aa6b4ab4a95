// Keeps the thread's last error across a scope: whatever the scope's calls do to it, the value it
// had at construction is back at destruction. Cleanup and logging use it, because callers read
// GetLastError() after a holder has closed or a message has been written.
#pragma once

#include <windows.h>

namespace System {

class LastErrorPreserver {
public:
    LastErrorPreserver() noexcept : m_error(::GetLastError()) {}
    ~LastErrorPreserver() { ::SetLastError(m_error); }
    LastErrorPreserver(const LastErrorPreserver&) = delete;
    LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

    DWORD Saved() const noexcept { return m_error; }

private:
    const DWORD m_error;
};

}  // namespace System
