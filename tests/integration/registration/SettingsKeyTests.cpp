// What machine-wide registration gives the settings key HKLM\Software\Welko\Updater: whatever it
// had, Administrators as its owner and a DACL that lets LocalSystem and Administrators change it and
// users only read it, passed on to its subkeys; the values in it stay.
//
// What Wine cannot show: every process runs as one elevated administrator, so a standard user's
// write being refused cannot be tried here; the test reads the DACL the key carries instead (Wine
// keeps a key's DACL as set, though not its protected flag, and it gives a new key a default DACL
// of its own rather than inheriting).
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/atl/Security.h"
#include "platform/system/ScopedHolder.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

using namespace TestSupport;

constexpr wchar_t kFolder[] = L"C:\\Program Files\\WelkoSettingsKey";

// Each access-allowed entry of the key's DACL as "SID access flags"; "(no DACL)" when it has none.
std::vector<std::wstring> KeyDacl()
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, READ_CONTROL | KEY_WOW64_32KEY, key.Receive()) !=
        ERROR_SUCCESS)
        return {L"(no key)"};
    ACL* dacl = nullptr;
    System::ScopedLocalMem descriptor;
    if (::GetSecurityInfo(key.Get(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                          nullptr,
                          reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.Receive())) != ERROR_SUCCESS)
        return {L"(unreadable)"};
    if (!dacl) return {L"(no DACL)"};
    std::vector<std::wstring> entries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return {L"(bad entry)"};
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            entries.push_back(L"type " + std::to_wstring(header->AceType));
            continue;
        }
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        wchar_t text[64];
        _snwprintf(text, ARRAYSIZE(text), L" 0x%lx 0x%x", ace->Mask, header->AceFlags);
        text[ARRAYSIZE(text) - 1] = L'\0';
        entries.push_back(ATL::CSid(&ace->SidStart).Sid() + text);
    }
    return entries;
}

// The key's owner as a SID string; "(no key)" or "(unreadable)".
std::wstring KeyOwner()
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, READ_CONTROL | KEY_WOW64_32KEY, key.Receive()) !=
        ERROR_SUCCESS)
        return L"(no key)";
    PSID owner = nullptr;
    System::ScopedLocalMem descriptor;
    if (::GetSecurityInfo(key.Get(), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr,
                          reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.Receive())) != ERROR_SUCCESS ||
        !owner)
        return L"(unreadable)";
    return ATL::CSid(owner).Sid();
}

// Makes the key anew, owned by the Users group (as a key a user made would be owned by that user),
// with a DACL that lets everyone write it, and a value to keep.
bool PlantLooseKey()
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    System::ScopedRegKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                          nullptr, key.Receive(), nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD level = 3;
    if (::RegSetValueExW(key.Get(), L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                         sizeof(level)) != ERROR_SUCCESS)
        return false;
    System::ScopedLocalMem descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;CI;KA;;;WD)", SDDL_REVISION_1,
            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.Receive()), nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    ACL* dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted)) return false;
    return ::SetSecurityInfo(
               key.Get(), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
               const_cast<SID*>(ATL::Sids::Users().GetPSID()), nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

TEST(SettingsKey, MachineRegistrationLetsOnlyAdministratorsWriteIt)
{
    const std::wstring exe = InstallProductCopy(kFolder);
    ASSERT_FALSE(exe.empty());
    wchar_t allText[16], readText[16];
    _snwprintf(allText, ARRAYSIZE(allText), L"0x%lx", static_cast<unsigned long>(KEY_ALL_ACCESS));
    _snwprintf(readText, ARRAYSIZE(readText), L"0x%lx", static_cast<unsigned long>(KEY_READ));
    const std::wstring inherit = L" 0x" + std::to_wstring(CONTAINER_INHERIT_ACE);
    const std::vector<std::wstring> secured = {L"S-1-5-18 " + std::wstring(allText) + inherit,
                                               L"S-1-5-32-544 " + std::wstring(allText) + inherit,
                                               L"S-1-5-32-545 " + std::wstring(readText) + inherit};
    const std::vector<std::wstring> loose = {L"S-1-1-0 " + std::wstring(allText) + inherit};
    const std::wstring kAdmins = L"S-1-5-32-544";
    const std::wstring kUsers = L"S-1-5-32-545";
    struct Case {
        const char* what;
        bool planted;  // false: no key before; true: a key everyone may write, with LogLevel 3
        const wchar_t* arguments;
        const wchar_t* undo;
        std::vector<std::wstring> expected;
        std::wstring owner;
    };
    const Case kCases[] = {
        {"/Service, no key yet", false, L"/Service", L"/UnregServer", secured, kAdmins},
        {"/Service over a key everyone may write", true, L"/Service", L"/UnregServer", secured, kAdmins},
        {"/RegServer over a key everyone may write", true, L"/RegServer", L"/UnregServer", secured, kAdmins},
        {"/RegServerPerUser leaves the machine's key", true, L"/RegServerPerUser", L"/UnregServerPerUser",
         loose, kUsers},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.planted) {
            ASSERT_TRUE(PlantLooseKey());
            ASSERT_EQ(loose, KeyDacl());
            ASSERT_EQ(kUsers, KeyOwner()) << "Wine keeps a key's owner as set";
        } else {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
        }
        const ProcessResult result = RunProduct(exe, c.arguments);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(0u, result.exitCode);
        EXPECT_EQ(c.expected, KeyDacl());
        // An owner may always write the list again: the one a user had is not left to it.
        EXPECT_EQ(c.owner, KeyOwner());
        if (c.planted) {
            EXPECT_EQ(3u, ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel").value_or(0));
        }

        const ProcessResult unregister = RunProduct(exe, c.undo);
        EXPECT_TRUE(unregister.finished);
        RemoveServiceIfPresent();
        EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, kSettingsKey)) << "unregistering keeps the settings";
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
}

}  // namespace
