#include "jobs/UpdaterTypeInfoHolder.h"

#include <string>

#include "UpdaterLib.h"

HRESULT CUpdaterTypeInfoHolder::LoadTypeLibrary(LCID lcid, ITypeLib** ppLib)
{
    if (!IsEqualGUID(*m_plibid, LIBID_UpdaterLib)) return CComTypeInfoHolder::LoadTypeLibrary(lcid, ppLib);
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return E_FAIL;
    const std::wstring resource = std::wstring(path, length) + L"\\2";
    return ::LoadTypeLib(resource.c_str(), ppLib);
}
