// ATL's CComVariant: a VARIANT that owns what it holds (a BSTR, an interface reference) and
// clears it when it goes.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace ATL {

class CComVariant : public tagVARIANT {
public:
    CComVariant() noexcept { ::VariantInit(this); }
    CComVariant(long value) noexcept
    {
        ::VariantInit(this);
        vt = VT_I4;
        lVal = value;
    }
    CComVariant(int value) noexcept : CComVariant(static_cast<long>(value)) {}
    CComVariant(const wchar_t* text)
    {
        ::VariantInit(this);
        vt = VT_BSTR;
        bstrVal = text ? ::SysAllocString(text) : nullptr;
        if (text && !bstrVal) {
            vt = VT_ERROR;
            scode = E_OUTOFMEMORY;
        }
    }
    CComVariant(IDispatch* p) noexcept
    {
        ::VariantInit(this);
        vt = VT_DISPATCH;
        pdispVal = p;
        if (p) p->AddRef();
    }
    CComVariant(IUnknown* p) noexcept
    {
        ::VariantInit(this);
        vt = VT_UNKNOWN;
        punkVal = p;
        if (p) p->AddRef();
    }
    CComVariant(const VARIANT& other)
    {
        ::VariantInit(this);
        Copy(&other);
    }
    CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
    CComVariant& operator=(const CComVariant& other)
    {
        if (this != &other) Copy(&other);
        return *this;
    }
    ~CComVariant() { Clear(); }

    HRESULT Clear() noexcept { return ::VariantClear(this); }
    // Replaces the value with a deep copy of src; on failure the variant holds VT_ERROR.
    HRESULT Copy(const VARIANT* src)
    {
        if (!src) return E_POINTER;
        const HRESULT hr = ::VariantCopy(this, const_cast<VARIANT*>(src));
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
        }
        return hr;
    }
};

}  // namespace ATL
