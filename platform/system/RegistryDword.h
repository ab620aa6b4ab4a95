// The one reader of registry DWORD values: the service's settings and its record read their
// 32-bit numbers here, each naming how strict it is about the stored type.
//
// The rules, in the order they are applied:
//   size   RegDword_Typed: a value longer than four bytes is ERROR_MORE_DATA, whatever its type.
//          RegDword_AnyType: a longer value is read whole and its first four bytes are taken.
//   type   RegDword_Typed: REG_DWORD, else ERROR_INVALID_DATA. RegDword_AnyType: any type.
//   short  the bytes that a value shorter than four bytes does not cover keep what value held.
// On failure value is untouched. Errors of the read itself (ERROR_FILE_NOT_FOUND for a missing
// value) come back unchanged.
#pragma once

#include <windows.h>

namespace System {

enum RegDwordRule {
    RegDword_Typed,
    RegDword_AnyType,
};

// Reads the first four bytes of the value name of key over value, little-endian, under rule.
LONG ReadRegDword(HKEY key, const wchar_t* name, DWORD& value, RegDwordRule rule);

}  // namespace System
