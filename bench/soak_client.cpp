// A client of the updater class for bench/soak.sh, not a benchmark: each mode is one piece of
// what welko-client does, so that the soak can tell which piece the service keeps something for.
//   vtable COUNT   COUNT times: an object through IWelkoUpdater (served by the stub that COM builds
//                  from the type library), one DownloadState read, the release
//   nocall COUNT   COUNT times: an object through IWelkoUpdater and its release, no call
//   unknown COUNT  COUNT times: an object through IUnknown only and its release (no typed stub)
//   calls COUNT    one object through IWelkoUpdater, COUNT DownloadState reads
//   download COUNT one object, COUNT times: BeginDownload, DownloadState every half second until
//                  the download has finished (at most 60 s), CancelDownload; no sink is advised
// Usage: soak_client.exe MODE [COUNT [bare]]   (COUNT default 1; exits 1 at the first failed call)
// With "bare" the objects are bare_com_server.exe's, whose IWelkoUpdater calls do nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "bench/BareComServer.h"

namespace {

CLSID g_clsid = CLSID_WelkoUpdater;

template <class T>
HRESULT Make(REFIID iid, ATL::CComPtr<T>& object)
{
    return ::CoCreateInstance(g_clsid, nullptr, CLSCTX_LOCAL_SERVER, iid, reinterpret_cast<void**>(&object));
}

HRESULT ReadState(IWelkoUpdater* updater, EnumJobState* state)
{
    *state = JobState_None;
    return updater->get_DownloadState(state);
}

HRESULT Vtable(long count)
{
    for (long i = 0; i < count; ++i) {
        ATL::CComPtr<IWelkoUpdater> updater;
        RETURN_IF_FAILED(Make(IID_IWelkoUpdater, updater));
        EnumJobState state;
        RETURN_IF_FAILED(ReadState(updater, &state));
    }
    return S_OK;
}

HRESULT NoCall(long count)
{
    for (long i = 0; i < count; ++i) {
        ATL::CComPtr<IWelkoUpdater> updater;
        RETURN_IF_FAILED(Make(IID_IWelkoUpdater, updater));
    }
    return S_OK;
}

HRESULT UnknownOnly(long count)
{
    for (long i = 0; i < count; ++i) {
        ATL::CComPtr<IUnknown> object;
        RETURN_IF_FAILED(Make(IID_IUnknown, object));
    }
    return S_OK;
}

HRESULT Calls(long count)
{
    ATL::CComPtr<IWelkoUpdater> updater;
    RETURN_IF_FAILED(Make(IID_IWelkoUpdater, updater));
    for (long i = 0; i < count; ++i) {
        EnumJobState state;
        RETURN_IF_FAILED(ReadState(updater, &state));
    }
    return S_OK;
}

HRESULT DownloadOnce(IWelkoUpdater* updater)
{
    EnumJobState state;
    RETURN_IF_FAILED(ReadState(updater, &state));
    if (state == JobState_None) RETURN_IF_FAILED(updater->BeginDownload());
    for (int polls = 0; polls < 120; ++polls) {
        RETURN_IF_FAILED(ReadState(updater, &state));
        if (state != JobState_Running) break;
        ::Sleep(500);
    }
    if (state != JobState_Finished) return E_FAIL;
    return updater->CancelDownload();
}

HRESULT Download(long count)
{
    ATL::CComPtr<IWelkoUpdater> updater;
    RETURN_IF_FAILED(Make(IID_IWelkoUpdater, updater));
    for (long i = 0; i < count; ++i) RETURN_IF_FAILED(DownloadOnce(updater));
    return S_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
    if (argc > 3 && std::strcmp(argv[3], "bare") == 0) g_clsid = BenchBare::kClsid;
    System::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
    if (FAILED(com.Result())) return 1;
    HRESULT hr = E_INVALIDARG;
    if (std::strcmp(mode, "vtable") == 0)
        hr = Vtable(count);
    else if (std::strcmp(mode, "nocall") == 0)
        hr = NoCall(count);
    else if (std::strcmp(mode, "unknown") == 0)
        hr = UnknownOnly(count);
    else if (std::strcmp(mode, "calls") == 0)
        hr = Calls(count);
    else if (std::strcmp(mode, "download") == 0)
        hr = Download(count);
    else {
        std::fprintf(stderr, "usage: soak_client.exe vtable|nocall|unknown|calls|download [COUNT [bare]]\n");
        return 2;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed [0x%08lx]\n", mode, static_cast<unsigned long>(hr));
        return 1;
    }
    return 0;
}
