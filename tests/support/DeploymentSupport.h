// A machine as the deployment suites see it: the setups and packages the build makes, run with a
// bounded wait, what Add/Remove Programs shows, the packages Windows Installer has registered, and a
// way back to a machine with nothing installed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "resources/SettingsContract.h"

namespace TestSupport {

constexpr wchar_t kWelkoArpKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Welko";
constexpr const wchar_t* kWelkoClientKey = Settings::kClientKey;
constexpr wchar_t kUpdateCheckTask[] = L"WelkoUpdateCheck";
// The UpgradeCode that every WelkoSetup-<version>.msi shares.
constexpr wchar_t kPackageUpgradeCode[] = L"{C8D3AA9E-1801-4137-BA20-DF46E4DF2D8F}";

// The Windows path of the file an environment variable names by its Unix path; empty when unset.
std::wstring BuildFileFromEnvironment(const char* variable);

// %ProgramFiles%\Welko of this 32-bit process (the 32-bit view's folder, where the setup installs)
// and a file in it.
std::wstring WelkoInstallFolder();
std::wstring WelkoInstalled(const std::wstring& name);

// The fixed file version "a.b.c.d" of a program, or empty.
std::string FileVersionOf(const std::wstring& path);

// Runs commandLine (the program quoted by the caller) with a bounded wait; a run that outlives it
// fails the calling test. The exit code.
DWORD RunBounded(const std::wstring& commandLine, DWORD timeoutMs = 300000);

// One entry of Add/Remove Programs (both registry views).
struct ArpEntry {
    std::wstring key;  // the subkey's name
    std::wstring displayName;
    std::wstring displayVersion;
    bool systemComponent = false;  // hidden from the list
};
std::vector<ArpEntry> ArpEntries();
// The entries a person sees whose name starts with "Welko": no system components.
std::vector<ArpEntry> VisibleWelkoEntries();

// The packages registered with the shared UpgradeCode, as "{product code} version".
std::vector<std::wstring> RegisteredPackages();

// Back to a machine with nothing installed: the packages removed, the service, its registration,
// the keys the setup writes, the daily check and the install folder gone. False when something
// stayed.
bool ResetToNothingInstalled();

}  // namespace TestSupport
