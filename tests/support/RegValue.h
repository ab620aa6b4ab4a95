// One registry value as a test case states it (absent, or a type with raw bytes), set through a
// RegistryValueGuard and read back as the test process sees the registry.
#pragma once

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace TestSupport {

struct RegValue {
    bool present = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;

    static RegValue Missing() { return {}; }
    static RegValue Raw(DWORD type, const void* data, size_t size);
    static RegValue Dword(DWORD value);
    // The text and its NUL, as RegSetValueEx is normally given a string.
    static RegValue String(const std::wstring& text, DWORD type = REG_SZ);
    static RegValue Binary(std::vector<BYTE> bytes);

    bool operator==(const RegValue& other) const
    {
        return present == other.present && type == other.type && bytes == other.bytes;
    }
};

// "(missing)", or the type and the bytes in hexadecimal: for assertion messages.
std::ostream& operator<<(std::ostream& out, const RegValue& value);

// Stores value through guard, or deletes the guarded value when value is missing.
void ApplyRegValue(RegistryValueGuard& guard, const RegValue& value);

// The value as it stands now; missing when the key or the value is.
RegValue ReadRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name);

}  // namespace TestSupport
