// HRESULT helpers shared by every subsystem.
#pragma once

#include <windows.h>

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif

// A Win32 error as an HRESULT: 0 or below unchanged, a positive code becomes 0x8007xxxx with the
// code's low 16 bits.
inline HRESULT HResultFromWin32(long error) noexcept
{
    return error <= 0 ? static_cast<HRESULT>(error)
                      : static_cast<HRESULT>((static_cast<unsigned long>(error) & 0x0000FFFF) | 0x80070000);
}

// The thread's last error as an HRESULT; E_FAIL when a failing call left no error behind.
inline HRESULT HResultFromLastError() noexcept
{
    const HRESULT hr = HResultFromWin32(static_cast<long>(::GetLastError()));
    return FAILED(hr) ? hr : E_FAIL;
}

// Early return on failure, one line each. The ground floor writes no log: a failure that must be
// logged goes through RETURN_HR_LOGGED (foundation/logging/Logging.h).
//   RETURN_IF_FAILED(expr)       returns the HRESULT expr gives when it is a failure.
//   RETURN_IF_WIN32_ERROR(expr)  returns the Win32 error expr gives (anything but ERROR_SUCCESS) as
//                                an HRESULT.
//   RETURN_LAST_ERROR_IF(cond)   returns the thread's last error as an HRESULT when cond holds (E_FAIL
//                                when the failing call left no error).
//   RETURN_IF_FALSE_OR_FAILED(expr)
//                                returns when expr gives anything but S_OK: a failure as it is, and
//                                S_FALSE (a step that found nothing to do) as S_OK.
#define RETURN_IF_FAILED(expr)       \
    do {                             \
        const HRESULT hr_ = (expr);  \
        if (FAILED(hr_)) return hr_; \
    } while (0)

#define RETURN_IF_WIN32_ERROR(expr)                                   \
    do {                                                              \
        const long error_ = static_cast<long>(expr);                  \
        if (error_ != ERROR_SUCCESS) return HResultFromWin32(error_); \
    } while (0)

#define RETURN_LAST_ERROR_IF(cond)               \
    do {                                         \
        if (cond) return HResultFromLastError(); \
    } while (0)

#define RETURN_IF_FALSE_OR_FAILED(expr)                   \
    do {                                                  \
        const HRESULT hr_ = (expr);                       \
        if (hr_ != S_OK) return FAILED(hr_) ? hr_ : S_OK; \
    } while (0)
