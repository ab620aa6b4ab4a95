/*
 * Builds registry values as a type with raw bytes, stores them through a guard and reads them back
 * in the same form. The factories and ReadRegValue all fill one struct, so a stored value and one
 * read later compare byte for byte.
 */
#include "support/RegValue.h"

#include "platform/system/ScopedHolder.h"

namespace TestSupport {

RegValue RegValue::Raw(DWORD type, const void* data, size_t size)
{
    const BYTE* begin = static_cast<const BYTE*>(data);
    return {true, type, std::vector<BYTE>(begin, begin + size)};
}

RegValue RegValue::Dword(DWORD value)
{
    return Raw(REG_DWORD, &value, sizeof(value));
}

RegValue RegValue::String(const std::wstring& text, DWORD type)
{
    // The size is in bytes and counts the NUL: "ab" gives (2 + 1) * 2 = 6 bytes.
    return Raw(type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

RegValue RegValue::Binary(std::vector<BYTE> bytes)
{
    return {true, REG_BINARY, std::move(bytes)};
}

std::ostream& operator<<(std::ostream& out, const RegValue& value)
{
    if (!value.present) return out << "(missing)";
    out << "type " << value.type << ", " << value.bytes.size() << " bytes:";
    for (BYTE b : value.bytes) out << ' ' << std::hex << static_cast<int>(b) << std::dec;
    return out;
}

void ApplyRegValue(RegistryValueGuard& guard, const RegValue& value)
{
    if (!value.present) {
        guard.Delete();
        return;
    }
    guard.SetRaw(value.type, value.bytes.data(), static_cast<DWORD>(value.bytes.size()));
}

RegValue ReadRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return {};
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return {};
    std::vector<BYTE> bytes(size);
    if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return {};
    // The second query reports the bytes it copied, so a value that shrank since the first leaves
    // no zeros behind it; one that grew past the buffer fails that query and reads as missing.
    bytes.resize(size);
    return {true, type, bytes};
}

}  // namespace TestSupport
