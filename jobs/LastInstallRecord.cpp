#include "jobs/LastInstallRecord.h"

#include <cwchar>

#include "foundation/logging/Logging.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/HResult.h"
#include "resources/SettingsContract.h"

namespace Jobs {

namespace {

std::wstring UtcNow()
{
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    wchar_t text[32] = {};
    _snwprintf(text, ARRAYSIZE(text) - 1, L"%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay,
               now.wHour, now.wMinute, now.wSecond);
    return text;
}

LONG WriteRecord(const std::wstring& file, const std::wstring& version, HRESULT result, DWORD processId,
                 const std::wstring& tempFolder)
{
    ATL::CRegKey key;
    LONG error = key.Create(HKEY_LOCAL_MACHINE, Settings::kLastInstallKey, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE);
    if (error != ERROR_SUCCESS) return error;
    const std::wstring time = UtcNow();
    if ((error = key.SetStringValue(Settings::kLastInstallTimeValue, time.c_str())) != ERROR_SUCCESS)
        return error;
    if ((error = key.SetStringValue(Settings::kLastInstallFileValue, file.c_str())) != ERROR_SUCCESS)
        return error;
    if ((error = key.SetStringValue(Settings::kLastInstallVersionValue, version.c_str())) != ERROR_SUCCESS)
        return error;
    if ((error = key.SetDWORDValue(Settings::kLastInstallResultValue, static_cast<DWORD>(result))) !=
        ERROR_SUCCESS)
        return error;
    if ((error = key.SetStringValue(Settings::kLastInstallTempFolderValue, tempFolder.c_str())) !=
        ERROR_SUCCESS)
        return error;
    return key.SetDWORDValue(Settings::kLastInstallProcessIdValue, processId);
}

}  // namespace

void RecordInstallAttempt(const std::wstring& file, const std::wstring& version, HRESULT result,
                          DWORD processId, const std::wstring& tempFolder)
{
    const LONG error = WriteRecord(file, version, result, processId, tempFolder);
    if (error != ERROR_SUCCESS)
        LOG_ERROR(L"InstallerJob: failed to record the install attempt under %s [0x%x]",
                  Settings::kLastInstallKey, HResultFromWin32(error));
}

std::wstring VersionText(WORD major, WORD minor, WORD build, WORD revision)
{
    if (major == 0 && minor == 0 && build == 0 && revision == 0) return std::wstring();
    wchar_t text[32] = {};
    _snwprintf(text, ARRAYSIZE(text) - 1, L"%u.%u.%u.%u", major, minor, build, revision);
    return text;
}

}  // namespace Jobs
