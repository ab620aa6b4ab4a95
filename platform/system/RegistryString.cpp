/*
 * Reads a registry string with one query straight into the caller's buffer, then judges type,
 * size, emptiness and termination from what the query reported.
 */
#include "platform/system/RegistryString.h"

namespace System {

LONG ReadRegString(HKEY key, const wchar_t* name, wchar_t* buffer, DWORD chars, RegStringRule rule,
                   DWORD* charsRead)
{
    if (!buffer) return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    DWORD bytes = chars * sizeof(wchar_t);
    const LONG error = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return error;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (error == ERROR_MORE_DATA) {
        if (charsRead) *charsRead = bytes / sizeof(wchar_t);
        return ERROR_MORE_DATA;
    }
    if (bytes == 0 && rule.empty == RegEmpty_Refused) return ERROR_INVALID_DATA;

    // With no data, stored is 0 and terminated is false, so an allowed empty value gets its NUL
    // below.
    DWORD stored = bytes / sizeof(wchar_t);
    const bool terminated = stored > 0 && buffer[stored - 1] == L'\0';
    if (rule.terminator == RegTerminator_Required && bytes != 0 &&
        (bytes % sizeof(wchar_t) != 0 || !terminated))
        return ERROR_INVALID_DATA;
    // Four bytes holding "ab" without a NUL give stored 2: a buffer of 2 fails and reports 3, a
    // buffer of 3 gets the NUL at index 2.
    if (!terminated) {
        if (stored >= chars) {
            if (charsRead) *charsRead = stored + 1;
            return ERROR_MORE_DATA;
        }
        buffer[stored++] = L'\0';
    }
    if (charsRead) *charsRead = stored;
    return ERROR_SUCCESS;
}

}  // namespace System
