// A client of the updater class for tools/bench/soak.sh, not a benchmark: COUNT times over it makes
// an updater object, reads DownloadState once and releases the object, all in this one process.
// "vtable" asks for IWelkoUpdater, as welko-client does, so the service serves it through a stub
// built from the type library; "dispatch" asks for IDispatch only and reads the property by name,
// as a script does, through the standard IDispatch stub. Telling the two apart says whether what
// the service keeps per client comes with the interface's stub.
// Usage: soak_client.exe vtable|dispatch [COUNT]   (default 1; exits 1 at the first failed call)
#include <windows.h>
#include <oaidl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComVariant.h"
#include "platform/system/ScopedCoInitialize.h"

namespace {

HRESULT ReadThroughVtable()
{
    ATL::CComPtr<IWelkoUpdater> updater;
    HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                    reinterpret_cast<void**>(&updater));
    if (FAILED(hr)) return hr;
    EnumJobState state = JobState_None;
    return updater->get_DownloadState(&state);
}

HRESULT ReadThroughDispatch()
{
    ATL::CComPtr<IDispatch> updater;
    HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                    reinterpret_cast<void**>(&updater));
    if (FAILED(hr)) return hr;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"DownloadState")};
    DISPID dispid = DISPID_UNKNOWN;
    hr = updater->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) return hr;
    ATL::CComVariant result;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return updater->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                           nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool vtable = argc > 1 && std::strcmp(argv[1], "vtable") == 0;
    const bool dispatch = argc > 1 && std::strcmp(argv[1], "dispatch") == 0;
    if (!vtable && !dispatch) {
        std::fprintf(stderr, "usage: soak_client.exe vtable|dispatch [COUNT]\n");
        return 2;
    }
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
    System::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
    if (FAILED(com.Result())) return 1;
    for (long i = 0; i < count; ++i) {
        const HRESULT hr = vtable ? ReadThroughVtable() : ReadThroughDispatch();
        if (FAILED(hr)) {
            std::fprintf(stderr, "call %ld failed [0x%08lx]\n", i + 1, static_cast<unsigned long>(hr));
            return 1;
        }
    }
    return 0;
}
