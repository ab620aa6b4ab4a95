#include "jobs/TempFolder.h"

#include "platform/system/HResult.h"

namespace Jobs {

HRESULT TempPathResult(DWORD length, DWORD capacity, DWORD lastError)
{
    if (length == 0) {
        const HRESULT hr = HResultFromWin32(static_cast<long>(lastError));
        return FAILED(hr) ? hr : E_FAIL;
    }
    // A name that fits is shorter than the buffer by its terminating NUL.
    if (length >= capacity) return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}

}  // namespace Jobs
