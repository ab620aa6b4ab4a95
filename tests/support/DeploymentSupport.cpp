#include "support/DeploymentSupport.h"

#include <gtest/gtest.h>
#include <msi.h>
#include <shlwapi.h>

#include <cwchar>

#include "platform/system/RegistryDword.h"
#include "platform/system/RegistryString.h"
#include "platform/system/ScopedHolder.h"
#include "support/RegistrationChecks.h"
#include "support/ScheduledTask.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace TestSupport {

namespace {

constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Add/Remove Programs' values through the product's own readers: a value that is missing, of
// another type or too long reads as empty (or 0).
std::wstring StringValue(HKEY key, const wchar_t* name)
{
    wchar_t value[1024] = {};
    if (System::ReadRegString(key, name, value, 1024,
                              {System::RegTerminator_Added, System::RegEmpty_Allowed}) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

DWORD DwordValue(HKEY key, const wchar_t* name)
{
    DWORD value = 0;
    if (System::ReadRegDword(key, name, value, System::RegDword_Typed) != ERROR_SUCCESS) return 0;
    return value;
}

}  // namespace

std::wstring BuildFileFromEnvironment(const char* variable)
{
    const char* path = getenv(variable);
    return path ? WindowsPathOfUnixPath(path) : std::wstring();
}

std::wstring WelkoInstallFolder()
{
    wchar_t folder[MAX_PATH] = {};
    ::ExpandEnvironmentStringsW(L"%ProgramFiles%\\Welko", folder, MAX_PATH);
    return folder;
}

std::wstring WelkoInstalled(const std::wstring& name)
{
    return WelkoInstallFolder() + L"\\" + name;
}

std::string FileVersionOf(const std::wstring& path)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<BYTE> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return std::string();
    char text[64];
    snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu", info->dwFileVersionMS >> 16,
             info->dwFileVersionMS & 0xFFFF, info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    return text;
}

DWORD RunBounded(const std::wstring& commandLine, DWORD timeoutMs)
{
    const ProcessResult result = RunProcess(commandLine, timeoutMs);
    EXPECT_TRUE(result.finished) << "still running after " << timeoutMs << " ms: " << Narrow(commandLine);
    return result.exitCode;
}

std::vector<ArpEntry> ArpEntries()
{
    std::vector<ArpEntry> entries;
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallRoot, 0, KEY_READ | view, &raw) != ERROR_SUCCESS)
            continue;
        System::ScopedRegKey root(raw);
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = 256;
            if (::RegEnumKeyExW(root.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            HKEY rawEntry = nullptr;
            if (::RegOpenKeyExW(root.Get(), name, 0, KEY_READ | view, &rawEntry) != ERROR_SUCCESS) continue;
            System::ScopedRegKey entry(rawEntry);
            ArpEntry e;
            e.key = name;
            e.displayName = StringValue(entry.Get(), L"DisplayName");
            e.displayVersion = StringValue(entry.Get(), L"DisplayVersion");
            e.systemComponent = DwordValue(entry.Get(), L"SystemComponent") == 1;
            // A 32-bit key that a 64-bit view shares (Wine, like Windows, shares some) counts once.
            bool seen = false;
            for (const ArpEntry& other : entries)
                seen = seen || (other.key == e.key && other.displayVersion == e.displayVersion);
            if (!seen) entries.push_back(e);
        }
    }
    return entries;
}

std::vector<ArpEntry> VisibleWelkoEntries()
{
    std::vector<ArpEntry> visible;
    for (const ArpEntry& entry : ArpEntries())
        if (!entry.systemComponent && entry.displayName.compare(0, 5, L"Welko") == 0)
            visible.push_back(entry);
    return visible;
}

std::vector<std::wstring> RegisteredPackages()
{
    std::vector<std::wstring> packages;
    for (DWORD i = 0;; ++i) {
        wchar_t code[39] = {};
        if (::MsiEnumRelatedProductsW(kPackageUpgradeCode, 0, i, code) != ERROR_SUCCESS) break;
        wchar_t version[64] = {};
        DWORD length = 64;
        ::MsiGetProductInfoW(code, INSTALLPROPERTY_VERSIONSTRING, version, &length);
        packages.push_back(std::wstring(code) + L" " + version);
    }
    return packages;
}

bool ResetToNothingInstalled()
{
    for (const std::wstring& package : RegisteredPackages()) {
        const std::wstring code = package.substr(0, 38);
        RunBounded(L"msiexec.exe /x " + code + L" /qn");
    }
    if (!RegisteredPackages().empty()) return false;
    if (!ResetRegistration()) return false;
    DeleteRegTree(HKEY_LOCAL_MACHINE, kWelkoArpKey);
    DeleteRegTree(HKEY_LOCAL_MACHINE, kWelkoClientKey);
    DeleteRegTree(HKEY_LOCAL_MACHINE, kSettingsKey);
    ::SHDeleteValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager",
                     L"PendingFileRenameOperations");
    DeleteRegisteredTask(kUpdateCheckTask);
    DeleteFolderTree(WelkoInstallFolder());
    return !FileExists(WelkoInstallFolder()) && !ReadRegisteredTask(kUpdateCheckTask);
}

}  // namespace TestSupport
