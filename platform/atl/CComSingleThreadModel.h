// ATL's CComSingleThreadModel: reference counts of objects that are only ever touched on their
// own apartment's thread, so plain increments suffice.
#pragma once

#include <windows.h>

namespace ATL {

class CComSingleThreadModel {
public:
    static ULONG Increment(LONG* p) noexcept { return static_cast<ULONG>(++(*p)); }
    static ULONG Decrement(LONG* p) noexcept { return static_cast<ULONG>(--(*p)); }
};

}  // namespace ATL
