#include "platform/atl/Module.h"

namespace ATL {

CAtlModule* _pAtlModule = nullptr;

GUID CAtlModule::m_libid = {};

CAtlModule::CAtlModule() noexcept
{
    _pAtlModule = this;
    if (!::InitializeCriticalSectionAndSpinCount(&m_csStaticData, 0)) m_bInitFailed = true;
}

CAtlModule::~CAtlModule()
{
    if (_pAtlModule == this) _pAtlModule = nullptr;
    if (!m_bInitFailed) ::DeleteCriticalSection(&m_csStaticData);
}

HRESULT CAtlModule::GetGITPtr(IGlobalInterfaceTable** ppGIT)
{
    if (!ppGIT) return E_POINTER;
    *ppGIT = nullptr;
    return ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IGlobalInterfaceTable, reinterpret_cast<void**>(ppGIT));
}

}  // namespace ATL
