// The system's temporary folder, under which the download folder is made.
#pragma once

#include <windows.h>

namespace Jobs {

// What a GetTempPathW call into a buffer of capacity characters gave, as an HRESULT: S_OK when the
// name was written. A length of 0 is the call's failure (lastError as an HRESULT, E_FAIL for none);
// a length that does not fit is the size the name would need, and nothing was written:
// ERROR_INSUFFICIENT_BUFFER.
HRESULT TempPathResult(DWORD length, DWORD capacity, DWORD lastError);

}  // namespace Jobs
