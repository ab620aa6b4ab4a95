#include "jobs/UpdaterJob.h"

HRESULT ReportJobError(const CLSID& clsid, UINT id)
{
    return ATL::AtlSetErrorInfo(clsid, id, GUID_NULL, 0, ::GetModuleHandleW(nullptr));
}
