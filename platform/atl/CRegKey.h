// ATL's CRegKey: owns one open registry key and closes it when it goes (keeping the thread's last
// error). Every operation returns the Win32 error code of the registry call.
#pragma once

#include <windows.h>

namespace ATL {

class CRegKey {
public:
    CRegKey() noexcept = default;
    explicit CRegKey(HKEY key) noexcept : m_hKey(key) {}
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    operator HKEY() const noexcept { return m_hKey; }

    LONG Open(HKEY parent, const wchar_t* name, REGSAM access = KEY_READ | KEY_WRITE);
    LONG Create(HKEY parent, const wchar_t* name, wchar_t* keyClass = nullptr,
                DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                SECURITY_ATTRIBUTES* security = nullptr, DWORD* disposition = nullptr);
    LONG Close() noexcept;
    void Attach(HKEY key) noexcept;
    HKEY Detach() noexcept;

    // A REG_DWORD value, read by System::ReadRegDword under its typed rule: ERROR_INVALID_DATA for a
    // value of another type, ERROR_MORE_DATA for one longer than four bytes.
    LONG QueryDWORDValue(const wchar_t* name, DWORD& value);
    // A REG_SZ or REG_EXPAND_SZ value (not expanded). chars holds the buffer's size in characters,
    // terminator included, and receives the characters stored; ERROR_MORE_DATA when it is too small,
    // ERROR_INVALID_DATA for a value of another type.
    LONG QueryStringValue(const wchar_t* name, wchar_t* value, ULONG* chars);
    LONG SetDWORDValue(const wchar_t* name, DWORD value);
    LONG SetStringValue(const wchar_t* name, const wchar_t* value, DWORD type = REG_SZ);
    LONG SetValue(const wchar_t* name, DWORD type, const void* data, ULONG bytes);
    LONG DeleteValue(const wchar_t* name);
    LONG DeleteSubKey(const wchar_t* name);
    // Deletes the subkey and everything below it.
    LONG RecurseDeleteKey(const wchar_t* name);

    HKEY m_hKey = nullptr;
};

}  // namespace ATL
