// The BITS half of a soak cycle without the service, for bench/soak.sh: COUNT times over, on
// one thread and with one manager, it does what the service's download worker and event thread ask
// of BITS for one download (CreateJob, AddFile, SetNoProgressTimeout, SetMinimumRetryDelay,
// Resume, GetState every 200 ms until TRANSFERRED, at most 60 s), then Cancel as CancelDownload
// does, and after each download prints "N VmRSS-KiB threads" of its own process, read from
// /proc/self/status through drive Z:. Whatever this process gains per download is what Wine's
// BITS proxies and RPC keep in a client, the floor for the service's figure per download.
// Usage: soak_bits.exe URL FOLDER COUNT
#include <windows.h>
#include <bits.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "jobs/BitsQueries.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "bench/OwnStatus.h"

namespace {

HRESULT DownloadOnce(IBackgroundCopyManager* manager, const wchar_t* url, const std::wstring& file)
{
    GUID id = GUID_NULL;
    ATL::CComPtr<IBackgroundCopyJob> job;
    RETURN_IF_FAILED(manager->CreateJob(L"WelkoSoakBits", BG_JOB_TYPE_DOWNLOAD, &id, &job));
    HRESULT hr = job->AddFile(url, file.c_str());
    if (SUCCEEDED(hr)) hr = job->SetNoProgressTimeout(86400);
    if (SUCCEEDED(hr)) hr = job->SetMinimumRetryDelay(3600);
    if (SUCCEEDED(hr)) hr = job->Resume();
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    for (int polls = 0; SUCCEEDED(hr) && polls < 300; ++polls) {
        hr = job->GetState(&state);
        if (FAILED(hr) || state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ERROR) break;
        ::Sleep(200);
    }
    // Cancelled whatever happened, so that no job of this program outlives it.
    job->Cancel();
    RETURN_IF_FAILED(hr);
    return state == BG_JOB_STATE_TRANSFERRED ? S_OK : E_FAIL;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: soak_bits.exe URL FOLDER COUNT\n");
        return 2;
    }
    const std::string urlText = argv[1];
    const std::string folderText = argv[2];
    const std::wstring url(urlText.begin(), urlText.end());
    const std::wstring folder(folderText.begin(), folderText.end());
    const long count = std::strtol(argv[3], nullptr, 10);
    System::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
    if (FAILED(com.Result())) return 1;
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    if (FAILED(hr)) {
        std::fprintf(stderr, "no BITS manager [0x%08lx]\n", static_cast<unsigned long>(hr));
        return 1;
    }
    for (long i = 1; i <= count; ++i) {
        const std::wstring file = folder + L"\\soak-bits-" + std::to_wstring(i) + L".exe";
        hr = DownloadOnce(manager, url.c_str(), file);
        ::DeleteFileW(file.c_str());
        if (FAILED(hr)) {
            std::fprintf(stderr, "download %ld failed [0x%08lx]\n", i, static_cast<unsigned long>(hr));
            return 1;
        }
        long rss = 0;
        long threads = 0;
        if (!BenchSoak::ReadOwnStatus(&rss, &threads)) return 1;
        std::printf("%ld %ld %ld\n", i, rss, threads);
        std::fflush(stdout);
    }
    return 0;
}
