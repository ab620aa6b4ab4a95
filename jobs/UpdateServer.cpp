#include "jobs/UpdateServer.h"

#include <windows.h>

#include <cwchar>

#include "foundation/logging/Logging.h"
#include "platform/system/UpdateBaseUrlSetting.h"
#include "resources/SettingsContract.h"

namespace Jobs {

namespace {

// The administrator's base, checked by the one reader of the setting; empty when there is none to
// use (missing, or refused and logged).
std::wstring ReadConfiguredBase()
{
    const System::UpdateBaseUrlSetting setting = System::ReadUpdateBaseUrlSetting();
    switch (setting.kind) {
        case System::UpdateBaseUrlSetting::Kind_Accepted:
            return setting.inEffect;
        case System::UpdateBaseUrlSetting::Kind_NotString:
            LOG_WARNING(L"BitsJob: UpdateBaseUrl is not a REG_SZ value (type %u): the built-in base is used",
                        setting.type);
            break;
        case System::UpdateBaseUrlSetting::Kind_TooLong:
            LOG_WARNING(L"BitsJob: UpdateBaseUrl is longer than %u characters: the built-in base is used",
                        static_cast<unsigned>(kMaxUpdateBaseUrlChars));
            break;
        case System::UpdateBaseUrlSetting::Kind_Unreadable:
            LOG_WARNING(L"BitsJob: UpdateBaseUrl could not be read: the built-in base is used [0x%x]",
                        HRESULT_FROM_WIN32(setting.error));
            break;
        case System::UpdateBaseUrlSetting::Kind_Rejected:
            LOG_WARNING(
                L"BitsJob: UpdateBaseUrl [%s] is not an http:// or https:// URL with a host, without "
                L"spaces, query or fragment: the built-in base is used",
                setting.value.c_str());
            break;
        default:
            break;
    }
    return std::wstring();
}

}  // namespace

std::wstring BuiltInUpdateBaseUrl()
{
    return System::BuiltInUpdateBaseUrl();
}

bool IsAcceptableUpdateBaseUrl(const std::wstring& text)
{
    return System::IsAcceptableUpdateBaseUrl(text);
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
    return base + version + Settings::kUpdateUrlTail;
}

}  // namespace Jobs
