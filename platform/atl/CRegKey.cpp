#include "platform/atl/CRegKey.h"

#include <cwchar>

#include "platform/system/LastError.h"
#include "platform/system/RegistryDword.h"
#include "platform/system/RegistryString.h"

namespace ATL {

LONG CRegKey::Open(HKEY parent, const wchar_t* name, REGSAM access)
{
    HKEY key = nullptr;
    const LONG error = ::RegOpenKeyExW(parent, name, 0, access, &key);
    if (error == ERROR_SUCCESS) Attach(key);
    return error;
}

LONG CRegKey::Create(HKEY parent, const wchar_t* name, wchar_t* keyClass, DWORD options, REGSAM access,
                     SECURITY_ATTRIBUTES* security, DWORD* disposition)
{
    HKEY key = nullptr;
    DWORD created = 0;
    const LONG error =
        ::RegCreateKeyExW(parent, name, 0, keyClass, options, access, security, &key, &created);
    if (disposition) *disposition = created;
    if (error == ERROR_SUCCESS) Attach(key);
    return error;
}

LONG CRegKey::Close() noexcept
{
    if (!m_hKey) return ERROR_SUCCESS;
    System::LastErrorPreserver keep;
    const LONG error = ::RegCloseKey(m_hKey);
    m_hKey = nullptr;
    return error;
}

void CRegKey::Attach(HKEY key) noexcept
{
    if (key == m_hKey) return;
    Close();
    m_hKey = key;
}

HKEY CRegKey::Detach() noexcept
{
    HKEY key = m_hKey;
    m_hKey = nullptr;
    return key;
}

LONG CRegKey::QueryDWORDValue(const wchar_t* name, DWORD& value)
{
    return System::ReadRegDword(m_hKey, name, value, System::RegDword_Typed);
}

LONG CRegKey::QueryStringValue(const wchar_t* name, wchar_t* value, ULONG* chars)
{
    if (!chars) return ERROR_INVALID_PARAMETER;
    // A value stored without its terminator still reads as a terminated string, if there is room.
    DWORD read = 0;
    const LONG error = System::ReadRegString(m_hKey, name, value, *chars,
                                             {System::RegTerminator_Added, System::RegEmpty_Allowed}, &read);
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) *chars = read;
    return error;
}

LONG CRegKey::SetDWORDValue(const wchar_t* name, DWORD value)
{
    return ::RegSetValueExW(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG CRegKey::SetStringValue(const wchar_t* name, const wchar_t* value, DWORD type)
{
    if (!value) return ERROR_INVALID_PARAMETER;
    const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(m_hKey, name, 0, type, reinterpret_cast<const BYTE*>(value), bytes);
}

LONG CRegKey::SetValue(const wchar_t* name, DWORD type, const void* data, ULONG bytes)
{
    return ::RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), bytes);
}

LONG CRegKey::DeleteValue(const wchar_t* name)
{
    return ::RegDeleteValueW(m_hKey, name);
}

LONG CRegKey::DeleteSubKey(const wchar_t* name)
{
    return ::RegDeleteKeyW(m_hKey, name);
}

LONG CRegKey::RecurseDeleteKey(const wchar_t* name)
{
    CRegKey child;
    LONG error = child.Open(m_hKey, name, KEY_READ | KEY_WRITE);
    if (error != ERROR_SUCCESS) return error;
    wchar_t subName[256];
    for (;;) {
        DWORD length = ARRAYSIZE(subName);
        error = ::RegEnumKeyExW(child, 0, subName, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error != ERROR_SUCCESS) return error;
        error = child.RecurseDeleteKey(subName);
        if (error != ERROR_SUCCESS) return error;
    }
    child.Close();
    return DeleteSubKey(name);
}

}  // namespace ATL
