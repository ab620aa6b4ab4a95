// The administrator's UpdateBaseUrl setting: its one rule and its one reader, shared by the service
// (which downloads from the base in effect) and welko-client (which shows the setting, why it was
// refused, and the base in effect). Pure of logging: each caller says what it must in its own
// words.
#pragma once

#include <windows.h>

#include <string>

namespace System {

// The longest base the setting may hold, in characters. With the version and "/en/upgrade" after
// it the address stays well inside what BITS and HTTP servers take.
constexpr size_t kMaxUpdateBaseUrlChars = 1024;

// The base as built into the product (WELKO_UPDATE_BASE_URL, an https:// URL whose path is
// "/ui/0/").
std::wstring BuiltInUpdateBaseUrl();

// Why text cannot serve as a base, in a few words ("it has a query (?)", ...); empty when it can:
// an http:// or https:// URL (scheme in any letter case) with a host, of printable ASCII without
// spaces, with no query or fragment (the version and the tail are appended to its path), at most
// kMaxUpdateBaseUrlChars long.
std::wstring UpdateBaseUrlProblem(const std::wstring& text);
inline bool IsAcceptableUpdateBaseUrl(const std::wstring& text)
{
    return UpdateBaseUrlProblem(text).empty();
}

struct UpdateBaseUrlSetting {
    enum Kind {
        Kind_Missing,     // no value (or no settings key): the built-in base is in effect
        Kind_Accepted,    // the value is the base in effect
        Kind_NotString,   // a value of another type than REG_SZ
        Kind_TooLong,     // longer than kMaxUpdateBaseUrlChars
        Kind_Unreadable,  // the registry refused the read
        Kind_Rejected,    // read, and refused by the rule
    } kind = Kind_Missing;
    std::wstring value;  // as set (what could be read of it)
    DWORD type = REG_NONE;
    LONG error = ERROR_SUCCESS;  // Kind_Unreadable: the registry's error
    std::wstring problem;        // Kind_Rejected: UpdateBaseUrlProblem's words
    std::wstring inEffect;       // the base downloads use: the value with a final '/', or the built-in

    bool Refused() const { return kind != Kind_Missing && kind != Kind_Accepted; }
    // Why the value is not in effect, in words; empty unless Refused().
    std::wstring Reason() const;
};

// Reads HKLM\Software\Welko\Updater "UpdateBaseUrl" as it stands now.
UpdateBaseUrlSetting ReadUpdateBaseUrlSetting();

}  // namespace System
