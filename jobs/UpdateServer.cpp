#include "jobs/UpdateServer.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "foundation/logging/Logging.h"
#include "platform/atl/CRegKey.h"

namespace Jobs {

namespace {

const wchar_t kSettingsKey[] = L"Software\\Welko\\Updater";
const wchar_t kBaseUrlValue[] = L"UpdateBaseUrl";

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    const size_t length = wcslen(prefix);
    return text.size() >= length && _wcsnicmp(text.c_str(), prefix, length) == 0;
}

// The administrator's base, checked; empty when there is none to use (missing, or refused and
// logged).
std::wstring ReadConfiguredBase()
{
    ATL::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return std::wstring();
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key, kBaseUrlValue, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
        return std::wstring();
    if (type != REG_SZ) {
        LOG_WARNING(L"BitsJob: UpdateBaseUrl is not a REG_SZ value (type %u): the built-in base is used",
                    type);
        return std::wstring();
    }
    // Room for the longest base and its terminator: a longer value reads as ERROR_MORE_DATA.
    std::vector<wchar_t> value(kMaxUpdateBaseUrlChars + 1, L'\0');
    ULONG chars = static_cast<ULONG>(value.size());
    const LONG error = key.QueryStringValue(kBaseUrlValue, value.data(), &chars);
    if (error == ERROR_MORE_DATA) {
        LOG_WARNING(L"BitsJob: UpdateBaseUrl is longer than %u characters: the built-in base is used",
                    static_cast<unsigned>(kMaxUpdateBaseUrlChars));
        return std::wstring();
    }
    if (error != ERROR_SUCCESS) {
        LOG_WARNING(L"BitsJob: UpdateBaseUrl could not be read: the built-in base is used [0x%x]",
                    HRESULT_FROM_WIN32(error));
        return std::wstring();
    }
    const std::wstring text(value.data());
    if (!IsAcceptableUpdateBaseUrl(text)) {
        LOG_WARNING(
            L"BitsJob: UpdateBaseUrl [%s] is not an http:// or https:// URL with a host, without "
            L"spaces, query or fragment: the built-in base is used",
            text.c_str());
        return std::wstring();
    }
    return text.back() == L'/' ? text : text + L'/';
}

}  // namespace

std::wstring BuiltInUpdateBaseUrl()
{
    return WELKO_UPDATE_BASE_URL;
}

bool IsAcceptableUpdateBaseUrl(const std::wstring& text)
{
    if (text.empty() || text.size() > kMaxUpdateBaseUrlChars) return false;
    size_t host = 0;
    if (StartsWithNoCase(text, L"http://")) {
        host = 7;
    } else if (StartsWithNoCase(text, L"https://")) {
        host = 8;
    } else {
        return false;
    }
    if (host >= text.size() || text[host] == L'/' || text[host] == L':') return false;
    for (const wchar_t c : text) {
        // Visible ASCII only: BITS would take a space or a control character into the request line.
        if (c <= L' ' || c > L'~') return false;
        if (c == L'?' || c == L'#') return false;
    }
    return true;
}

std::wstring UpdateBaseUrl()
{
    const std::wstring configured = ReadConfiguredBase();
    if (!configured.empty()) {
        LOG_DETAIL(L"BitsJob: update base from UpdateBaseUrl [%s]", configured.c_str());
        return configured;
    }
    return BuiltInUpdateBaseUrl();
}

std::wstring BuildUpdateUrl(const std::wstring& base, unsigned major, unsigned minor, unsigned build,
                            unsigned revision)
{
    wchar_t version[64];
    _snwprintf(version, ARRAYSIZE(version), L"%d.%d.%d.%d", major, minor, build, revision);
    version[ARRAYSIZE(version) - 1] = L'\0';
    return base + version + L"/en/upgrade";
}

}  // namespace Jobs
