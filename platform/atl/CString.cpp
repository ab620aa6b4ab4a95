#include "platform/atl/CString.h"

#include <cwchar>
#include <vector>

namespace ATL {

int CStringW::Replace(const wchar_t* from, const wchar_t* to)
{
    const std::wstring needle = from ? from : L"";
    const std::wstring replacement = to ? to : L"";
    if (needle.empty()) return 0;
    int count = 0;
    for (size_t pos = m_text.find(needle); pos != std::wstring::npos;
         pos = m_text.find(needle, pos + replacement.size())) {
        m_text.replace(pos, needle.size(), replacement);
        ++count;
    }
    return count;
}

int CStringW::Find(wchar_t ch, int start) const
{
    if (start < 0) start = 0;
    const size_t pos = m_text.find(ch, static_cast<size_t>(start));
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

int CStringW::ReverseFind(wchar_t ch) const
{
    const size_t pos = m_text.rfind(ch);
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

CStringW CStringW::Left(int count) const
{
    if (count < 0) count = 0;
    return CStringW(m_text.substr(0, static_cast<size_t>(count)));
}

CStringW CStringW::Mid(int first) const
{
    if (first < 0) first = 0;
    if (static_cast<size_t>(first) >= m_text.size()) return CStringW();
    return CStringW(m_text.substr(static_cast<size_t>(first)));
}

int CStringW::CompareNoCase(const wchar_t* other) const
{
    return _wcsicmp(m_text.c_str(), other ? other : L"");
}

void CStringW::Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CStringW::FormatV(const wchar_t* format, va_list args)
{
    // _vscwprintf and _vsnwprintf are msvcrt's: "%s" in a wide format is a wide string.
    va_list probe;
    va_copy(probe, args);
    const int length = _vscwprintf(format, probe);
    va_end(probe);
    if (length < 0) {
        m_text.clear();
        return;
    }
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    _vsnwprintf(buffer.data(), buffer.size(), format, args);
    buffer.back() = L'\0';
    m_text.assign(buffer.data(), static_cast<size_t>(length));
}

bool CStringW::LoadString(UINT id)
{
    const wchar_t* resource = nullptr;
    // With a zero buffer size LoadStringW returns a read-only pointer to the resource itself.
    const int length =
        ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<wchar_t*>(&resource), 0);
    if (length <= 0 || !resource) {
        m_text.clear();
        return false;
    }
    m_text.assign(resource, static_cast<size_t>(length));
    return true;
}

wchar_t* CStringW::GetBuffer(int minChars)
{
    if (minChars < GetLength()) minChars = GetLength();
    m_text.resize(static_cast<size_t>(minChars));
    return &m_text[0];
}

void CStringW::ReleaseBuffer(int newLength)
{
    if (newLength < 0) newLength = static_cast<int>(wcsnlen(m_text.c_str(), m_text.size()));
    m_text.resize(static_cast<size_t>(newLength));
}

}  // namespace ATL
