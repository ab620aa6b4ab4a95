// What the service's registration switches leave behind, read from outside the product: whole
// registry keys as text, and one summary of every place registration writes to.
#pragma once

#include <windows.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/FixedIds.h"

namespace TestSupport {

// The class key below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, for telling the machine-wide and the
// per-user registration apart (HKEY_CLASSES_ROOT shows both merged).
constexpr wchar_t kClassKeyInClasses[] = L"Software\\Classes\\CLSID\\" WELKO_TEST_UPDATER_CLSID;

// One key's direct contents (32-bit view), sorted by name: values written like the registry
// scripts write them, name=s'text' or name=d'number' (other types as name=type:N), the default
// value named "@"; subkeys by name only.
struct KeyContents {
    std::vector<std::wstring> values;
    std::vector<std::wstring> subKeys;
};
std::optional<KeyContents> ReadKeyContents(HKEY root, const std::wstring& subKey);

// The strings of a REG_MULTI_SZ value (32-bit view); nullopt when the key or value is missing or
// of another type.
std::optional<std::vector<std::wstring>> ReadRegMultiString(HKEY root, const std::wstring& subKey,
                                                            const std::wstring& name);

// Removes a key with everything below it (32-bit view); a missing key is no error.
bool DeleteRegTree(HKEY root, const std::wstring& subKey);

// Every place the registration switches write to, present or not.
struct RegistrationState {
    bool classKey = false;     // HKCR\CLSID\{class}
    bool typeLib = false;      // HKCR\TypeLib\{ServiceLib}\1.0
    bool eventSource = false;  // HKLM event-log source key
    bool appIdKey = false;     // HKCR\AppID\{AppID}
    bool localService = false;
    bool serviceParameters = false;
    bool service = false;  // the "WelkoUpdate" service exists
    bool operator==(const RegistrationState& other) const;
};
RegistrationState CaptureRegistrationState();
void PrintTo(const RegistrationState& state, std::ostream* os);

// Nothing registered at all, as in a fresh prefix.
constexpr RegistrationState kNothingRegistered = {};
// "/RegServer": a plain local server, the AppID key without values, no service.
constexpr RegistrationState kPlainLocalServer = {true, true, true, true, false, false, false};
// "/Service": everything.
constexpr RegistrationState kServiceRegistered = {true, true, true, true, true, true, true};
// "/UnregServer" after a registration: only the empty AppID key is left.
constexpr RegistrationState kUnregistered = {false, false, false, true, false, false, false};

// How many processes of this image name run in the prefix.
int CountProcesses(const wchar_t* imageName);

// Back to a fresh prefix's state: stops and deletes the service (bounded waits) and removes every
// key that registration writes, machine-wide and per-user. False if the service could not be
// made to go away.
bool ResetRegistration();

}  // namespace TestSupport
