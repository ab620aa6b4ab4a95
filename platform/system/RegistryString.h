// The one reader of registry string values. Every value the service reads as a string goes through
// it, so the rules below hold everywhere; where the callers' rules differ (a missing terminator, a
// value with no data), the caller names its rule, and the difference is visible at the call.
//
// The rules, in the order they are applied:
//   type        REG_SZ or REG_EXPAND_SZ; an expandable value is taken as stored, never expanded.
//               Any other type is ERROR_INVALID_DATA, whatever its size.
//   size        the value must fit the buffer of chars characters, terminator included, else
//               ERROR_MORE_DATA; the buffer then holds nothing usable.
//   terminator  RegTerminator_Required: the data must be whole wide characters ending in NUL, else
//               ERROR_INVALID_DATA. RegTerminator_Added: data without its NUL is terminated in the
//               buffer when there is room (ERROR_MORE_DATA when there is none), and a last odd byte,
//               which is no character, is dropped.
//   empty       a value with no data at all: RegEmpty_Allowed reads it as "", RegEmpty_Refused
//               gives ERROR_INVALID_DATA. A value of one NUL is "" under every rule.
// Errors of the read itself (ERROR_FILE_NOT_FOUND for a missing value) come back unchanged.
#pragma once

#include <windows.h>

namespace System {

enum RegTerminator {
    RegTerminator_Required,
    RegTerminator_Added,
};

enum RegEmpty {
    RegEmpty_Allowed,
    RegEmpty_Refused,
};

struct RegStringRule {
    RegTerminator terminator;
    RegEmpty empty;
};

// Reads the string value name of key into buffer (chars characters, terminator included) under
// rule. On success buffer holds a terminated string and *charsRead, when given, the characters
// read with the terminator; on ERROR_MORE_DATA *charsRead receives the characters the value needs
// as far as its size tells.
LONG ReadRegString(HKEY key, const wchar_t* name, wchar_t* buffer, DWORD chars, RegStringRule rule,
                   DWORD* charsRead = nullptr);

}  // namespace System
