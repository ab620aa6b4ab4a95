// ATL's CComGITPtr: one registration of an interface in the process's Global Interface Table,
// revoked when the holder goes. Any thread can fetch the interface, marshalled into its own
// apartment, with CopyTo.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/atl/Module.h"

namespace ATL {

template <class T>
class CComGITPtr {
public:
    CComGITPtr() noexcept = default;
    // Takes over a cookie that another holder registered (see Detach).
    explicit CComGITPtr(DWORD cookie) noexcept : m_dwCookie(cookie) {}
    ~CComGITPtr() { Revoke(); }
    CComGITPtr(const CComGITPtr&) = delete;
    CComGITPtr& operator=(const CComGITPtr&) = delete;

    // Registers p (revoking what was registered before).
    HRESULT Attach(T* p)
    {
        if (!p) return E_POINTER;
        CComPtr<IGlobalInterfaceTable> git;
        RETURN_IF_FAILED(_pAtlModule->GetGITPtr(&git));
        RETURN_IF_FAILED(Revoke());
        return git->RegisterInterfaceInGlobal(p, __uuidof(T), &m_dwCookie);
    }
    // Gives the cookie away without revoking it.
    DWORD Detach() noexcept
    {
        const DWORD cookie = m_dwCookie;
        m_dwCookie = 0;
        return cookie;
    }
    HRESULT Revoke()
    {
        if (m_dwCookie == 0) return S_OK;
        CComPtr<IGlobalInterfaceTable> git;
        RETURN_IF_FAILED(_pAtlModule->GetGITPtr(&git));
        const HRESULT hr = git->RevokeInterfaceFromGlobal(m_dwCookie);
        if (SUCCEEDED(hr)) m_dwCookie = 0;
        return hr;
    }
    // The registered interface, usable in the calling thread's apartment.
    HRESULT CopyTo(T** pp) const
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (m_dwCookie == 0) return E_INVALIDARG;
        CComPtr<IGlobalInterfaceTable> git;
        RETURN_IF_FAILED(_pAtlModule->GetGITPtr(&git));
        return git->GetInterfaceFromGlobal(m_dwCookie, __uuidof(T), reinterpret_cast<void**>(pp));
    }
    DWORD GetCookie() const noexcept { return m_dwCookie; }

private:
    DWORD m_dwCookie = 0;
};

}  // namespace ATL
