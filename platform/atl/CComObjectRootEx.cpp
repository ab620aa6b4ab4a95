#include "platform/atl/CComObjectRootEx.h"

namespace ATL {

HRESULT AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pThis || !entries || !entries->piid) return E_UNEXPECTED;
    const _ATL_INTMAP_ENTRY* found = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
        found = entries;
    } else {
        for (const _ATL_INTMAP_ENTRY* entry = entries; entry->piid && !found; ++entry) {
            if (IsEqualIID(riid, *entry->piid)) found = entry;
        }
    }
    if (!found) return E_NOINTERFACE;
    IUnknown* unknown = reinterpret_cast<IUnknown*>(static_cast<char*>(pThis) + found->dwOffset);
    unknown->AddRef();
    *ppv = unknown;
    return S_OK;
}

}  // namespace ATL
