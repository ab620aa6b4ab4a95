/*
 * Reads registry keys, the service and the process list straight from Windows, and wipes what
 * registration wrote. Key contents become sorted text that a test can compare as a whole.
 * CaptureRegistrationState reduces the registration to seven flags for comparison with the
 * constants of the header, and ResetRegistration brings a test back to the state where they are
 * all false.
 */
#include "support/RegistrationChecks.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>

#include "platform/system/ScopedHolder.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace TestSupport {

namespace {

// Turns one value into a line of text: an unnamed REG_DWORD of 5 becomes @=d'5'. A REG_DWORD whose
// data is not four bytes long falls through to the type form, so its bytes are never read as a
// number.
std::wstring DescribeValue(const std::wstring& name, DWORD type, const std::vector<BYTE>& data)
{
    const std::wstring shownName = name.empty() ? L"@" : name;
    if (type == REG_SZ) {
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
        // Stored strings may or may not carry a NUL, so the text is cut at the first one within
        // its own length: six bytes holding "ab" and a NUL give three characters, then two.
        text.resize(wcsnlen(text.c_str(), text.size()));
        return shownName + L"=s'" + text + L"'";
    }
    if (type == REG_DWORD && data.size() == sizeof(DWORD))
        return shownName + L"=d'" + std::to_wstring(*reinterpret_cast<const DWORD*>(data.data())) + L"'";
    return shownName + L"=type:" + std::to_wstring(type);
}

bool ValueExists(HKEY root, const std::wstring& subKey, const wchar_t* name)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return false;
    return ::RegQueryValueExW(key.Get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

}  // namespace

// A step that fails, such as an entry that vanished during the enumeration, gives up the whole
// result, so a caller does not take a partial list for the key's contents.
std::optional<KeyContents> ReadKeyContents(HKEY root, const std::wstring& subKey)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD subKeyCount = 0, maxSubKeyChars = 0, valueCount = 0, maxValueNameChars = 0, maxValueBytes = 0;
    if (::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subKeyCount, &maxSubKeyChars, nullptr,
                           &valueCount, &maxValueNameChars, &maxValueBytes, nullptr,
                           nullptr) != ERROR_SUCCESS)
        return std::nullopt;

    KeyContents contents;
    // The longest lengths come without the NUL, hence the extra character: 6 for subkeys and 11
    // for value names give a buffer of 12 that serves both loops. Each call overwrites chars with
    // the length it found, so it is set anew every round.
    std::vector<wchar_t> name(std::max(maxSubKeyChars, maxValueNameChars) + 1);
    for (DWORD i = 0; i < subKeyCount; ++i) {
        DWORD chars = static_cast<DWORD>(name.size());
        if (::RegEnumKeyExW(key.Get(), i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return std::nullopt;
        contents.subKeys.emplace_back(name.data(), chars);
    }
    for (DWORD i = 0; i < valueCount; ++i) {
        DWORD chars = static_cast<DWORD>(name.size());
        DWORD type = 0;
        std::vector<BYTE> data(maxValueBytes + sizeof(wchar_t));
        DWORD bytes = static_cast<DWORD>(data.size());
        if (::RegEnumValueW(key.Get(), i, name.data(), &chars, nullptr, &type, data.data(), &bytes) !=
            ERROR_SUCCESS)
            return std::nullopt;
        data.resize(bytes);
        contents.values.push_back(DescribeValue(std::wstring(name.data(), chars), type, data));
    }
    // The registry promises no order of enumeration, so sorting is what makes two readings
    // comparable.
    std::sort(contents.subKeys.begin(), contents.subKeys.end());
    std::sort(contents.values.begin(), contents.values.end());
    return contents;
}

std::optional<std::vector<std::wstring>> ReadRegMultiString(HKEY root, const std::wstring& subKey,
                                                            const std::wstring& name)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return std::nullopt;
    // The two extra zero characters end the list even when the stored data lacks its terminators.
    // The loop below stops at the first empty string, so it relies on them to stay inside the
    // buffer.
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                           &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::wstring> strings;
    for (const wchar_t* p = data.data(); *p; p += wcslen(p) + 1) strings.push_back(p);
    return strings;
}

bool DeleteRegTree(HKEY root, const std::wstring& subKey)
{
    const LONG error = ::RegDeleteTreeW(root, subKey.c_str());
    return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
}

int CountProcesses(const wchar_t* imageName)
{
    // A failed snapshot is INVALID_HANDLE_VALUE, as with CreateFile.
    System::ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // Minus one keeps a failed snapshot apart from a count of zero.
    if (!snapshot) return -1;
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    PROCESSENTRY32W entry = {sizeof(entry)};
    int count = 0;
    for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
         more = ::Process32NextW(snapshot.Get(), &entry))
        if (_wcsicmp(entry.szExeFile, imageName) == 0) ++count;
    return count;
}

// Compares field by field, so a new field must be added here, and in PrintTo and
// CaptureRegistrationState. The constants in the header list their flags by position, so the order
// of the fields matters too.
bool RegistrationState::operator==(const RegistrationState& other) const
{
    return classKey == other.classKey && typeLib == other.typeLib && eventSource == other.eventSource &&
           appIdKey == other.appIdKey && localService == other.localService &&
           serviceParameters == other.serviceParameters && service == other.service;
}

RegistrationState CaptureRegistrationState()
{
    RegistrationState state;
    state.classKey = RegKeyExists(HKEY_CLASSES_ROOT, kClassKey);
    state.typeLib = RegKeyExists(HKEY_CLASSES_ROOT, std::wstring(kTypeLibKey) + L"\\1.0");
    state.eventSource = RegKeyExists(HKEY_LOCAL_MACHINE, kEventSourceKey);
    state.appIdKey = RegKeyExists(HKEY_CLASSES_ROOT, kAppIdKey);
    state.localService = ValueExists(HKEY_CLASSES_ROOT, kAppIdKey, L"LocalService");
    state.serviceParameters = ValueExists(HKEY_CLASSES_ROOT, kAppIdKey, L"ServiceParameters");
    state.service = ServiceExists();
    return state;
}

void PrintTo(const RegistrationState& state, std::ostream* os)
{
    *os << "{class " << state.classKey << ", typelib " << state.typeLib << ", event source "
        << state.eventSource << ", AppID key " << state.appIdKey << ", LocalService " << state.localService
        << ", ServiceParameters " << state.serviceParameters << ", service " << state.service << "}";
}

// The service has to be gone before any key is touched: on a timeout the function returns false
// with the keys still in place. The result speaks for the service alone.
bool ResetRegistration()
{
    RemoveServiceIfPresent();
    // A deleted service that was still running lingers until its process has stopped.
    const DWORD start = ::GetTickCount();
    while (ServiceExists()) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it is 32 ms.
        if (::GetTickCount() - start >= 30000) return false;
        ::Sleep(50);
    }
    // The class key is removed below both hives by name, so that a per-user copy goes as well as
    // the machine-wide one.
    DeleteRegTree(HKEY_LOCAL_MACHINE, kClassKeyInClasses);
    DeleteRegTree(HKEY_CURRENT_USER, kClassKeyInClasses);
    DeleteRegTree(HKEY_CLASSES_ROOT, kTypeLibKey);
    DeleteRegTree(HKEY_CLASSES_ROOT, kAppIdKey);
    DeleteRegTree(HKEY_LOCAL_MACHINE, kEventSourceKey);
    return true;
}

}  // namespace TestSupport
