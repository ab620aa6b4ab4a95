// What the download's polling costs, how late its end is reported, and what an activation costs.
// (1) One poll of the event thread (the state question and the progress question) with 1, 10 and
// 50 jobs in BITS, the recorded one walked last: as first built (a new manager and a walk over
// every job of every user for each question), through FindBitsJob as it is now, through what the
// event thread keeps between its polls, and asked straight of a kept job pointer (the limit). (2)
// CPU time per second of wall time of the service, the BITS host and the wineserver with 1, 10 and
// 50 connected clients, each of whose updater objects polls every second; once with no download
// recorded and once with a finished one recorded. (3) For a download over loopback, the time from
// the moment BITS reports the transfer done to the moment the client hears DownloadStateChange(2).
// (4) An activation of the updater against one of a bare LocalService COM server
// (bare_com_server.exe): the first activation after both services started, with a finished
// download recorded and no other client; then activations in a row of both running servers, with a
// finished download recorded and 50 jobs in BITS (with the downloading client connected, and with no
// other client), and with none recorded.
//
// With the argument "activation" only (3) and (4) run: (3) leaves the finished download that (4)
// needs.
//
// Runs in a throwaway prefix that bench/download.sh prepares: the product registered as
// the service, its UpdateBaseUrl setting pointing at the local update server, whose port
// is in WELKO_UPDATE_PORT. Every BITS job the bench creates itself is cancelled before it exits.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "jobs/BitsQueries.h"
#include "platform/system/ScopedCoInitialize.h"
#include "bench/download/BenchDownload.h"

using namespace BenchDownload;

int main(int argc, char** argv)
{
    System::ScopedCoInitialize com;
    if (!com.Succeeded()) return 1;
    const bool activationOnly = argc > 1 && strcmp(argv[1], "activation") == 0;
    int failures = 0;
    {
        if (!activationOnly) {
            if (FAILED(MeasurePoll())) ++failures;
            printf("\n");
            if (FAILED(MeasureServiceCpu("no download recorded"))) ++failures;
            printf("\n");
        }
        Client downloader;
        if (FAILED(MeasureDownloadLatency(downloader))) ++failures;
        if (downloader.Updater()) {
            EnumJobState state = JobState_None;
            downloader.Updater()->get_DownloadState(&state);
            if (state == JobState_Finished && !activationOnly) {
                printf("\n");
                if (FAILED(MeasureServiceCpu("a finished download recorded"))) ++failures;
            }
            printf("\n");
            HRESULT hr = RegisterBareServer();
            // Started once before the rounds, so that both servers run while they are measured.
            const double cold = Seconds();
            if (SUCCEEDED(hr)) hr = ActivateBare();
            if (SUCCEEDED(hr))
                printf("(4) the bare server's first activation (a start of its service): %.0f ms\n",
                       (Seconds() - cold) * 1000.0);
            ATL::CComPtr<IBackgroundCopyManager> manager;
            std::vector<BenchJob> jobs;
            if (SUCCEEDED(hr)) hr = Jobs::CreateBitsManager(&manager);
            while (SUCCEEDED(hr) && CountBitsJobs() < 50) hr = AddBenchJob(manager, &jobs);
            if (SUCCEEDED(hr) && state == JobState_Finished)
                hr = MeasureActivation("a finished download recorded, the downloading client connected");
            // The download stays recorded when its client goes; a client made afterwards cancels it.
            Disconnect(&downloader);
            if (SUCCEEDED(hr) && state == JobState_Finished) {
                printf("\n");
                hr = MeasureActivation("a finished download recorded, no other client");
            }
            if (SUCCEEDED(hr) && state == JobState_Finished) {
                printf("\n");
                hr = MeasureFirstActivation("a finished download recorded", 15);
            }
            if (FAILED(hr)) {
                printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
                ++failures;
            }
            Client canceller;
            const HRESULT connected = Connect(&canceller);
            // After TRANSFERRED the cancel is safe.
            if (SUCCEEDED(connected)) canceller.Updater()->CancelDownload();
            if (SUCCEEDED(hr) && SUCCEEDED(connected)) {
                printf("\n");
                if (FAILED(MeasureActivation("no download recorded"))) ++failures;
            }
            for (auto& entry : jobs) {
                entry.job->Cancel();
                ::DeleteFileW(entry.file.c_str());
            }
            RemoveBareServer();
            Disconnect(&canceller);
        }
    }
    return failures;
}
