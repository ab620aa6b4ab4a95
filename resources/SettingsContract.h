// The names that the service, the setup, the client and the release tool share on a machine and on
// the update server. Machines in the field and released setups rely on them: rename nothing.
// Scripts that must repeat a name say so with a comment naming this header.
#pragma once

// The settings key, under HKEY_LOCAL_MACHINE in the 32-bit view. The macro lets a message or a
// subkey path join it at compile time.
#define WELKO_SETTINGS_KEY_TEXT L"Software\\Welko\\Updater"

// The installed client's key, under HKEY_LOCAL_MACHINE in the 32-bit view (and per user, under
// the user's own hive, for the language).
#define WELKO_CLIENT_KEY_TEXT L"Software\\Welko\\Phone"

namespace Settings {

// The settings key: the setup creates it, the service secures it at registration and reads it;
// the client reads it.
constexpr wchar_t kSettingsKey[] = WELKO_SETTINGS_KEY_TEXT;

// Logging settings: written by an administrator, read by every program that writes the debug log.
constexpr wchar_t kLogLevelValue[] = L"LogLevel";  // DWORD
constexpr wchar_t kLogPathValue[] = L"LogPath";    // REG_SZ

// The update server's base: written by an administrator (or the setup), read by the service and
// the client.
constexpr wchar_t kUpdateBaseUrlValue[] = L"UpdateBaseUrl";  // REG_SZ

// The download record: written by the service's download jobs, read back by a restarted service
// and by the client.
constexpr wchar_t kBitsJobIdValue[] = L"BitsJobId";        // REG_SZ, a GUID in registry form
constexpr wchar_t kBitsJobFileValue[] = L"BitsJobFile";    // REG_SZ, the local file BITS writes
constexpr wchar_t kBitsJobErrorValue[] = L"BitsJobError";  // DWORD, the last failure's HRESULT

// The scheduled check's switch: written by the setup (1 with the task, 0 for /NOTASK), read by
// the setup on the next run.
constexpr wchar_t kScheduledCheckValue[] = L"ScheduledCheck";  // DWORD

// The last installer launch: written by the service's install job, read by the service (to clean
// up what a killed run left) and by the client.
constexpr wchar_t kLastInstallKey[] = WELKO_SETTINGS_KEY_TEXT L"\\LastInstall";
constexpr wchar_t kLastInstallTimeValue[] = L"Time";              // REG_SZ, UTC
constexpr wchar_t kLastInstallFileValue[] = L"File";              // REG_SZ
constexpr wchar_t kLastInstallVersionValue[] = L"Version";        // REG_SZ
constexpr wchar_t kLastInstallResultValue[] = L"Result";          // DWORD, an HRESULT
constexpr wchar_t kLastInstallTempFolderValue[] = L"TempFolder";  // REG_SZ
constexpr wchar_t kLastInstallProcessIdValue[] = L"ProcessId";    // DWORD

// The setup's record of its last run: written by the setup (the process id last), read by the
// client.
constexpr wchar_t kLastSetupKey[] = WELKO_SETTINGS_KEY_TEXT L"\\LastSetup";
constexpr wchar_t kLastSetupProcessIdValue[] = L"ProcessId";      // DWORD
constexpr wchar_t kLastSetupActionValue[] = L"Action";            // REG_SZ
constexpr wchar_t kLastSetupFromVersionValue[] = L"FromVersion";  // REG_SZ
constexpr wchar_t kLastSetupToVersionValue[] = L"ToVersion";      // REG_SZ
constexpr wchar_t kLastSetupExitCodeValue[] = L"ExitCode";        // DWORD
constexpr wchar_t kLastSetupResultValue[] = L"Result";            // REG_SZ, one word
constexpr wchar_t kLastSetupStepValue[] = L"Step";                // REG_SZ
constexpr wchar_t kLastSetupTimeValue[] = L"Time";                // REG_SZ
constexpr wchar_t kLastSetupLogPathValue[] = L"LogPath";          // REG_SZ

// The installed client: written by the client's own installer, read by the service (whose client
// may start an install) and by the client.
constexpr wchar_t kClientKey[] = WELKO_CLIENT_KEY_TEXT;
constexpr wchar_t kClientPathValue[] = L"WelkoPath";  // REG_SZ, the client's executable

// The client's language, under HKEY_USERS\<sid>: written by the client per user, read by the
// service for the installer it starts.
constexpr wchar_t kClientLanguageKeySuffix[] = L"\\" WELKO_CLIENT_KEY_TEXT L"\\UI\\General";
constexpr wchar_t kClientLanguageValue[] = L"Language";  // REG_SZ, a language tag

// The update server's tree: the release tool writes it, the service and the client read it. An
// update's address is <base><major.minor.build.revision> followed by the tail; the release index
// lies at <base> itself.
constexpr wchar_t kUpdateUrlTail[] = L"/en/upgrade";
constexpr wchar_t kReleaseIndexName[] = L"release-index.json";

}  // namespace Settings
