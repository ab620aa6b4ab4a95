// ATL's CComBSTR: owns one BSTR and frees it when it goes.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace ATL {

class CComBSTR {
public:
    CComBSTR() noexcept = default;
    CComBSTR(const wchar_t* text) : m_str(text ? ::SysAllocString(text) : nullptr) {}
    CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
    CComBSTR& operator=(const CComBSTR& other)
    {
        if (this != &other) {
            Empty();
            m_str = other.Copy();
        }
        return *this;
    }
    ~CComBSTR() { Empty(); }

    operator BSTR() const noexcept { return m_str; }
    // For out parameters: the string must be empty, as in ATL.
    BSTR* operator&() noexcept { return &m_str; }
    unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
    BSTR Copy() const { return m_str ? ::SysAllocStringLen(m_str, ::SysStringLen(m_str)) : nullptr; }
    void Empty() noexcept
    {
        ::SysFreeString(m_str);
        m_str = nullptr;
    }
    void Attach(BSTR text) noexcept
    {
        Empty();
        m_str = text;
    }
    BSTR Detach() noexcept
    {
        BSTR text = m_str;
        m_str = nullptr;
        return text;
    }

    BSTR m_str = nullptr;
};

}  // namespace ATL
