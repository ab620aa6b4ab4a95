// Drives the real WelkoUpdate.exe from a test running in a throwaway Wine prefix: copies it into
// the prefix, runs its switches, and controls and watches the "WelkoUpdate" service.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "resources/SettingsContract.h"
#include "support/FixedIds.h"
#include "support/TestSupport.h"

namespace TestSupport {

constexpr wchar_t kServiceName[] = L"WelkoUpdate";
constexpr wchar_t kAppIdKey[] = L"AppID\\" WELKO_TEST_APPID;
constexpr wchar_t kClassKey[] = L"CLSID\\" WELKO_TEST_UPDATER_CLSID;
constexpr wchar_t kTypeLibKey[] = L"TypeLib\\" WELKO_TEST_SERVICE_LIBID;
constexpr wchar_t kEventSourceKey[] =
    L"System\\CurrentControlSet\\services\\eventlog\\Application\\WelkoUpdate";
using Settings::kSettingsKey;

// The product executable named by the WELKO_EXE environment variable (a Unix path, which Wine
// maps to drive Z:), copied to folder (created when missing) inside the prefix. Returns the copy.
// variable names the environment variable that holds the executable's Unix path.
std::wstring InstallProductCopy(const std::wstring& folder, const char* variable = "WELKO_EXE");

// A Unix path (as the test scripts pass them) in the form Wine maps it: Z: + the path.
std::wstring WindowsPathOfUnixPath(const std::string& unixPath);

// Runs the executable with arguments; waits at most timeoutMs.
ProcessResult RunProduct(const std::wstring& exePath, const std::wstring& arguments, DWORD timeoutMs = 60000);

struct ServiceConfig {
    DWORD serviceType = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::wstring binaryPath;
    std::wstring account;
    std::vector<std::wstring> dependencies;
};
std::optional<ServiceConfig> QueryServiceConfiguration(const wchar_t* name = kServiceName);
bool ServiceExists(const wchar_t* name = kServiceName);

std::optional<SERVICE_STATUS_PROCESS> QueryServiceStatusNow(const wchar_t* name = kServiceName);

// Starts the service with the given start arguments (after the service name); the Win32 error.
DWORD StartServiceWithArgs(const std::vector<std::wstring>& args, const wchar_t* name = kServiceName);

// Sends a control code; the Win32 error (0 on success) and the status the call returned.
DWORD ControlServiceCode(DWORD control, SERVICE_STATUS* status = nullptr, const wchar_t* name = kServiceName);

// Polls the service's state every pollMs until it equals state or timeoutMs passes. Records every
// state seen (changes only) into seen when given.
bool WaitForServiceState(DWORD state, DWORD timeoutMs, std::vector<DWORD>* seen = nullptr, DWORD pollMs = 20,
                         const wchar_t* name = kServiceName);

// Stops the service (if running) and waits, bounded, for it to be stopped; then deletes it.
void RemoveServiceIfPresent(const wchar_t* name = kServiceName);

// Text of the UTF-16 debug log at path, or empty.
std::wstring ReadDebugLog(const std::wstring& path);

// How often text occurs in the debug log at path (occurrences do not overlap).
size_t CountInDebugLog(const std::wstring& path, const std::wstring& text);

}  // namespace TestSupport
