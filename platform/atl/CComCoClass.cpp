#include "platform/atl/CComCoClass.h"

#include <oleauto.h>

#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"

namespace ATL {

HRESULT AtlSetErrorInfo(const CLSID& clsid, UINT nID, const IID& iid, HRESULT hRes, HINSTANCE hInst)
{
    if (hRes == 0) hRes = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, nID);
    wchar_t description[1024] = {};
    ::LoadStringW(hInst, nID, description, ARRAYSIZE(description));

    CComPtr<ICreateErrorInfo> creator;
    if (FAILED(::CreateErrorInfo(&creator))) return hRes;
    creator->SetDescription(description);
    creator->SetGUID(iid);
    // The ProgID that ProgIDFromCLSID hands out belongs to the COM task allocator.
    System::ScopedCoTaskString progId;
    if (SUCCEEDED(::ProgIDFromCLSID(clsid, progId.Receive())) && progId) creator->SetSource(progId.Get());
    CComPtr<IErrorInfo> info;
    if (SUCCEEDED(creator.QueryInterface(&info))) ::SetErrorInfo(0, info);
    return hRes;
}

}  // namespace ATL
