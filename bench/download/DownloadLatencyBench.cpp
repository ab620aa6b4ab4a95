// (3) For a download over loopback, the time from the moment BITS reports the transfer done to the
// moment the client hears DownloadStateChange(2).
#include <cstdio>
#include <set>

#include "jobs/BitsQueries.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "bench/download/BenchDownload.h"

namespace BenchDownload {

namespace {

const int kDownloadRuns = 5;

struct Watch {
    std::set<std::wstring> known;  // ids of the jobs that existed before the download
    System::ScopedHandle stop;
    double transferred = 0;
    double errored = 0;
    HRESULT result = S_OK;
};

std::wstring GuidKey(const GUID& id)
{
    wchar_t text[64] = {};
    ::StringFromGUID2(id, text, 64);
    return text;
}

HRESULT CollectJobIds(IBackgroundCopyManager* manager, std::set<std::wstring>* ids)
{
    return ForEachBitsJob(manager, [&](IBackgroundCopyJob* job, bool*) {
        GUID id = GUID_NULL;
        const HRESULT hr = job->GetId(&id);
        RETURN_IF_FAILED(hr);
        ids->insert(GuidKey(id));
        return S_OK;
    });
}

// One look at BITS: the state of the new job named "WelkoUpdate", if there is one yet.
HRESULT LookForDownload(IBackgroundCopyManager* manager, const Watch& watch, bool* found, BG_JOB_STATE* state)
{
    *found = false;
    return ForEachBitsJob(manager, [&](IBackgroundCopyJob* job, bool* stop) {
        System::ScopedCoTaskString name;
        HRESULT hr = job->GetDisplayName(name.Receive());
        RETURN_IF_FAILED(hr);
        if (wcscmp(name.Get(), L"WelkoUpdate") != 0) return S_OK;
        GUID id = GUID_NULL;
        hr = job->GetId(&id);
        RETURN_IF_FAILED(hr);
        if (watch.known.count(GuidKey(id))) return S_OK;
        *found = true;
        *stop = true;
        return job->GetState(state);
    });
}

DWORD WINAPI WatchThread(void* parameter)
{
    Watch& watch = *static_cast<Watch*>(parameter);
    System::ScopedCoInitialize com(COINIT_MULTITHREADED);
    watch.result = com.Result();
    if (FAILED(watch.result)) return 1;
    {
        ATL::CComPtr<IBackgroundCopyManager> manager;
        watch.result = Jobs::CreateBitsManager(&manager);
        while (SUCCEEDED(watch.result) && ::WaitForSingleObject(watch.stop.Get(), 10) == WAIT_TIMEOUT) {
            bool found = false;
            BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
            watch.result = LookForDownload(manager, watch, &found, &state);
            const double now = Seconds();
            if (!found) continue;
            if (state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ACKNOWLEDGED) {
                watch.transferred = now;
                break;
            }
            if (state == BG_JOB_STATE_ERROR) {
                watch.errored = now;
                break;
            }
        }
    }
    return 0;
}

}  // namespace

HRESULT MeasureDownloadLatency(Client& client)
{
    printf(
        "(3) from BITS's TRANSFERRED (seen by a 10 ms poll) to the client's DownloadStateChange(2), %lu jobs "
        "in "
        "BITS\n",
        CountBitsJobs());
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    RETURN_IF_FAILED(hr);
    hr = Connect(&client);
    RETURN_IF_FAILED(hr);
    std::vector<double> latencies;
    std::vector<double> transfers;
    for (int run = 0; run < kDownloadRuns && SUCCEEDED(hr); ++run) {
        Watch watch;
        hr = CollectJobIds(manager, &watch.known);
        if (FAILED(hr)) break;
        watch.stop.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        client.ResetStateTimes();
        System::ScopedHandle thread(::CreateThread(nullptr, 0, WatchThread, &watch, 0, nullptr));
        if (!thread) {
            hr = HRESULT_FROM_WIN32(::GetLastError());
            break;
        }
        const double begun = Seconds();
        hr = client.Updater()->BeginDownload();
        const bool heard = SUCCEEDED(hr) && PumpUntil(
                                                [&] {
                                                    return client.StateTime(JobState_Finished) != 0 ||
                                                           client.StateTime(JobState_Error) != 0;
                                                },
                                                120000);
        // Give the watcher a moment to see it too before it is told to stop.
        PumpUntil([&] { return ::WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0; }, 5000);
        ::SetEvent(watch.stop.Get());
        ::WaitForSingleObject(thread.Get(), 10000);
        if (FAILED(hr)) break;
        if (FAILED(watch.result)) {
            hr = watch.result;
            break;
        }
        if (!heard || client.StateTime(JobState_Finished) == 0 || watch.transferred == 0) {
            printf("  run %d: no finished download (event %s, BITS %s)\n", run + 1,
                   heard ? "came" : "missing",
                   watch.errored       ? "ERROR"
                   : watch.transferred ? "TRANSFERRED"
                                       : "not seen done");
            hr = E_FAIL;
            break;
        }
        const double latency = (client.StateTime(JobState_Finished) - watch.transferred) * 1000.0;
        latencies.push_back(latency);
        transfers.push_back((watch.transferred - begun) * 1000.0);
        printf("  run %d: BeginDownload to TRANSFERRED %6.0f ms, then %6.0f ms to DownloadStateChange(2)\n",
               run + 1, transfers.back(), latency);
        fflush(stdout);
        // The last download stays recorded (finished) for the CPU figures with a download.
        if (run + 1 < kDownloadRuns) hr = client.Updater()->CancelDownload();
    }
    if (!latencies.empty()) {
        const Bench::Spread spread = Bench::SpreadOf(latencies);
        printf("  %d runs: min %.0f ms, median %.0f ms, max %.0f ms (transfer median %.0f ms)\n",
               static_cast<int>(latencies.size()), spread.low, spread.median, spread.high, Median(transfers));
    }
    if (FAILED(hr)) printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
    return hr;
}

}  // namespace BenchDownload
