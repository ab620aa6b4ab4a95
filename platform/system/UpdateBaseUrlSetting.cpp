#include "platform/system/UpdateBaseUrlSetting.h"

#include <cwchar>
#include <vector>

#include "platform/system/RegistryString.h"
#include "platform/system/ScopedHolder.h"
#include "resources/SettingsContract.h"

namespace System {

namespace {

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    const size_t length = wcslen(prefix);
    return text.size() >= length && _wcsnicmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

std::wstring BuiltInUpdateBaseUrl()
{
    return WELKO_UPDATE_BASE_URL;
}

std::wstring UpdateBaseUrlProblem(const std::wstring& text)
{
    if (text.empty()) return L"it is empty";
    if (text.size() > kMaxUpdateBaseUrlChars)
        return L"it is longer than " + std::to_wstring(kMaxUpdateBaseUrlChars) + L" characters";
    size_t host = 0;
    if (StartsWithNoCase(text, L"http://")) {
        host = 7;
    } else if (StartsWithNoCase(text, L"https://")) {
        host = 8;
    } else {
        return L"it does not start with http:// or https://";
    }
    if (host >= text.size() || text[host] == L'/' || text[host] == L':') return L"it names no host";
    for (const wchar_t c : text) {
        // Visible ASCII only: BITS would take a space or a control character into the request line.
        if (c <= L' ' || c > L'~') return L"it holds a space, a control or a non-ASCII character";
        if (c == L'?') return L"it has a query (?)";
        if (c == L'#') return L"it has a fragment (#)";
    }
    return L"";
}

std::wstring UpdateBaseUrlSetting::Reason() const
{
    switch (kind) {
        case Kind_NotString:
            return L"it is not a REG_SZ value (type " + std::to_wstring(type) + L")";
        case Kind_TooLong:
            return L"it is longer than " + std::to_wstring(kMaxUpdateBaseUrlChars) + L" characters";
        case Kind_Unreadable:
            return L"it could not be read (error " + std::to_wstring(error) + L")";
        case Kind_Rejected:
            return problem;
        default:
            return L"";
    }
}

UpdateBaseUrlSetting ReadUpdateBaseUrlSetting()
{
    UpdateBaseUrlSetting setting;
    setting.inEffect = BuiltInUpdateBaseUrl();
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Settings::kSettingsKey, 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return setting;
    ScopedRegKey key(opened);
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.Get(), Settings::kUpdateBaseUrlValue, nullptr, &setting.type, nullptr,
                           &bytes) != ERROR_SUCCESS)
        return setting;
    if (setting.type != REG_SZ) {
        setting.kind = UpdateBaseUrlSetting::Kind_NotString;
        return setting;
    }
    // Room for the longest base and its terminator: a longer value reads as ERROR_MORE_DATA.
    std::vector<wchar_t> value(kMaxUpdateBaseUrlChars + 1, L'\0');
    DWORD read = 0;
    const LONG error =
        ReadRegString(key.Get(), Settings::kUpdateBaseUrlValue, value.data(),
                      static_cast<DWORD>(value.size()), {RegTerminator_Added, RegEmpty_Allowed}, &read);
    if (error == ERROR_MORE_DATA) {
        setting.kind = UpdateBaseUrlSetting::Kind_TooLong;
        return setting;
    }
    if (error != ERROR_SUCCESS) {
        setting.kind = UpdateBaseUrlSetting::Kind_Unreadable;
        setting.error = error;
        return setting;
    }
    setting.value = value.data();
    setting.problem = UpdateBaseUrlProblem(setting.value);
    if (!setting.problem.empty()) {
        setting.kind = UpdateBaseUrlSetting::Kind_Rejected;
        return setting;
    }
    setting.kind = UpdateBaseUrlSetting::Kind_Accepted;
    setting.inEffect = setting.value.back() == L'/' ? setting.value : setting.value + L'/';
    return setting;
}

}  // namespace System
