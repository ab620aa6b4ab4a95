// A wide string in the manner of ATL's CStringW: value semantics, implicit conversion to a
// C string, printf-style formatting with msvcrt semantics ("%s" takes a wide string).
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

namespace ATL {

class CStringW {
public:
    CStringW() = default;
    CStringW(const wchar_t* text) : m_text(text ? text : L"") {}
    CStringW(const wchar_t* text, int length) : m_text(text, static_cast<size_t>(length)) {}
    CStringW(const std::wstring& text) : m_text(text) {}

    CStringW& operator=(const wchar_t* text)
    {
        m_text = text ? text : L"";
        return *this;
    }
    CStringW& operator+=(const wchar_t* text)
    {
        if (text) m_text += text;
        return *this;
    }
    CStringW& operator+=(wchar_t ch)
    {
        m_text += ch;
        return *this;
    }
    CStringW& operator+=(const CStringW& other)
    {
        m_text += other.m_text;
        return *this;
    }

    operator const wchar_t*() const { return m_text.c_str(); }
    const wchar_t* GetString() const { return m_text.c_str(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    const std::wstring& Str() const { return m_text; }

    // Replaces every occurrence of from with to; returns the number of replacements.
    int Replace(const wchar_t* from, const wchar_t* to);
    int Find(wchar_t ch, int start = 0) const;
    int ReverseFind(wchar_t ch) const;
    CStringW Left(int count) const;
    CStringW Mid(int first) const;
    int CompareNoCase(const wchar_t* other) const;

    void Format(const wchar_t* format, ...);
    void FormatV(const wchar_t* format, va_list args);

    // Loads a string resource of the executable; false when there is none.
    bool LoadString(UINT id);

    // A writable buffer of at least minChars characters plus the terminator; ReleaseBuffer
    // takes the length from the terminator (or the given length).
    wchar_t* GetBuffer(int minChars);
    void ReleaseBuffer(int newLength = -1);

private:
    std::wstring m_text;
};

inline CStringW operator+(const CStringW& a, const wchar_t* b)
{
    CStringW r(a);
    r += b;
    return r;
}

inline bool operator==(const CStringW& a, const wchar_t* b)
{
    return wcscmp(a, b ? b : L"") == 0;
}
inline bool operator!=(const CStringW& a, const wchar_t* b)
{
    return !(a == b);
}

using CString = CStringW;

}  // namespace ATL
