// Where the installer of the newest client is downloaded from.
#pragma once

#include <string>

#include "platform/system/UpdateBaseUrlSetting.h"

namespace Jobs {

// The longest base URL the administrator's setting may hold, in characters (the rule and the reader
// of the setting are platform/system/UpdateBaseUrlSetting.h, shared with welko-client).
constexpr size_t kMaxUpdateBaseUrlChars = System::kMaxUpdateBaseUrlChars;

// The update server's base URL, followed by the version and "/en/upgrade" to make the address of
// the installer. The built-in base is fixed when the product is built (WELKO_UPDATE_BASE_URL, an
// https:// URL whose path is "/ui/0/"). An administrator points a machine at a mirror with the
// REG_SZ value "UpdateBaseUrl" under HKLM\Software\Welko\Updater; a value that is no acceptable
// base (IsAcceptableUpdateBaseUrl) is logged and the built-in base is used. Read at every call:
// a changed setting applies from the next download on. Only administrators can write that key, and
// the signature check of the installer stays the gate whatever the address.
std::wstring UpdateBaseUrl();

// The base as built into the product.
std::wstring BuiltInUpdateBaseUrl();

// Whether text may serve as a base (System::UpdateBaseUrlProblem gives the rule).
bool IsAcceptableUpdateBaseUrl(const std::wstring& text);

// base + "major.minor.build.revision" + "/en/upgrade".
std::wstring BuildUpdateUrl(const std::wstring& base, unsigned major, unsigned minor, unsigned build,
                            unsigned revision);

}  // namespace Jobs
