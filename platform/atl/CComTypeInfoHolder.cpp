#include "platform/atl/CComTypeInfoHolder.h"

#include <oleauto.h>

#include "platform/atl/CComCriticalSection.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"

namespace ATL {
namespace {

// The locale that our automation libraries declare (lcid 1033) and so are registered under.
constexpr LCID kLibraryLocale = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);

// The vtable half of a dual interface, or info itself for any other kind of interface.
HRESULT VtableHalf(ITypeInfo* info, ITypeInfo** ppResult)
{
    TYPEATTR* attr = nullptr;
    RETURN_IF_FAILED(info->GetTypeAttr(&attr));
    const bool dualDispatchHalf = attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attr);
    if (!dualDispatchHalf) return CComPtr<ITypeInfo>(info).CopyTo(ppResult);
    HREFTYPE vtable = 0;
    RETURN_IF_FAILED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtable));
    return info->GetRefTypeInfo(vtable, ppResult);
}

}  // namespace

CComTypeInfoHolder::~CComTypeInfoHolder()
{
    Clear();
}

HRESULT CComTypeInfoHolder::LoadTypeLibrary(LCID lcid, ITypeLib** ppLib)
{
    const HRESULT hr = ::LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, lcid, ppLib);
    if (hr != TYPE_E_LIBNOTREGISTERED || lcid == kLibraryLocale) return hr;
    // The registry lookup falls back from the caller's locale only to its primary language and
    // to neutral, so a caller with LOCALE_USER_DEFAULT (0x400) or another language would never
    // find a library registered under its own locale.
    return ::LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, kLibraryLocale, ppLib);
}

HRESULT CComTypeInfoHolder::GetTI(LCID lcid, ITypeInfo** ppInfo)
{
    if (!ppInfo) return E_POINTER;
    *ppInfo = nullptr;
    CComCritSecLock<CComAutoCriticalSection> lock(m_lock);
    if (!m_pInfo) {
        CComPtr<ITypeLib> library;
        RETURN_IF_FAILED(LoadTypeLibrary(lcid, &library));
        CComPtr<ITypeInfo> declared;
        RETURN_IF_FAILED(library->GetTypeInfoOfGuid(*m_pguid, &declared));
        RETURN_IF_FAILED(VtableHalf(declared, &m_pInfo));
    }
    m_pInfo->AddRef();
    *ppInfo = m_pInfo;
    return S_OK;
}

HRESULT CComTypeInfoHolder::GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** ppInfo)
{
    if (!ppInfo) return E_POINTER;
    *ppInfo = nullptr;
    if (itinfo != 0) return DISP_E_BADINDEX;
    return GetTI(lcid, ppInfo);
}

HRESULT CComTypeInfoHolder::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    CComPtr<ITypeInfo> info;
    RETURN_IF_FAILED(GetTI(lcid, &info));
    return info->GetIDsOfNames(names, count, ids);
}

HRESULT CComTypeInfoHolder::Invoke(IDispatch* pThis, DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
{
    CComPtr<ITypeInfo> info;
    RETURN_IF_FAILED(GetTI(lcid, &info));
    return info->Invoke(pThis, id, flags, params, result, excepInfo, argErr);
}

void CComTypeInfoHolder::Clear()
{
    CComCritSecLock<CComAutoCriticalSection> lock(m_lock);
    CComPtr<ITypeInfo> info;
    info.Attach(m_pInfo);
    m_pInfo = nullptr;
}

}  // namespace ATL
