#include "platform/system/RegistryDword.h"

#include <cstring>
#include <vector>

namespace System {

LONG ReadRegDword(HKEY key, const wchar_t* name, DWORD& value, RegDwordRule rule)
{
    // Read into a copy: a value of another type must not leave its bytes behind on a failure.
    std::vector<BYTE> data(sizeof(DWORD));
    std::memcpy(data.data(), &value, sizeof(DWORD));
    DWORD type = REG_NONE;
    DWORD bytes = sizeof(DWORD);
    LONG error = ::RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes);
    // After ERROR_MORE_DATA the short buffer holds nothing reliable (Wine leaves it untouched), so a
    // longer value is read whole for its first four bytes.
    if (error == ERROR_MORE_DATA && rule == RegDword_AnyType) {
        data.resize(bytes);
        std::memcpy(data.data(), &value, sizeof(DWORD));
        error = ::RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes);
    }
    if (error != ERROR_SUCCESS) return error;
    if (rule == RegDword_Typed && type != REG_DWORD) return ERROR_INVALID_DATA;
    std::memcpy(&value, data.data(), sizeof(DWORD));
    return ERROR_SUCCESS;
}

}  // namespace System
