// What the four parts of bench_download share: the client with the times its sink heard each state,
// the benchmark's own BITS jobs and the measuring in turns; and the four parts themselves.
#pragma once

#include <windows.h>
#include <bits.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "support/UpdaterClient.h"
#include "bench/support/BenchFigures.h"

namespace BenchDownload {

extern const wchar_t kServiceName[];
const int kPollRounds = 7;

using Bench::Median;
using Bench::Seconds;

// Pumps this thread's messages, so that COM delivers the events, until done() or timeoutMs; done()
// is asked every 10 ms at least, so that what it watches is seen within that.
inline bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    return TestSupport::PumpUntil(done, timeoutMs, 10);
}

// An updater with its sink, and when the first DownloadStateChange with each value arrived since
// the last ResetStateTimes (0: not yet).
struct Client {
    // Made in place by Connect.
    std::optional<TestSupport::UpdaterConnection> connection;
    double stateTime[4] = {};

    IWelkoUpdater* Updater() const { return connection ? connection->updater.p : nullptr; }

    void ResetStateTimes() { std::fill(std::begin(stateTime), std::end(stateTime), 0.0); }
    double StateTime(long state) const { return stateTime[state]; }
};

HRESULT Connect(Client* client);
void Disconnect(Client* client);

// The port of the local update server, from WELKO_UPDATE_PORT.
std::wstring UpdatePort();

struct BenchJob {
    ATL::CComPtr<IBackgroundCopyJob> job;
    GUID id = GUID_NULL;
    std::wstring file;
};

// A job of the benchmark's own, never resumed: only there to be walked over.
HRESULT AddBenchJob(IBackgroundCopyManager* manager, std::vector<BenchJob>* jobs);
// Walks every user's jobs in the order BITS gives them, calling visit with each until visit fails or
// sets *stop; count, when given, receives how many jobs the walk covers.
HRESULT ForEachBitsJob(IBackgroundCopyManager* manager,
                       const std::function<HRESULT(IBackgroundCopyJob* job, bool* stop)>& visit,
                       ULONG* count = nullptr);
// How many jobs of every user BITS holds; 0 when it cannot be asked.
ULONG CountBitsJobs();

struct Figure {
    const char* label;
    std::function<HRESULT()> poll;
    int polls = 0;
    std::vector<double> rounds;
};

// Rounds of about half a second of polls each, the figures taking turns so that the machine's load
// touches them alike.
HRESULT MeasureInTurns(std::vector<Figure>& figures);

// (1) One poll of the event thread, by the four ways of asking, with 1, 10 and 50 jobs in BITS.
HRESULT MeasurePoll();
// (2) CPU time per second of the service, the BITS host and the wineserver with 1, 10 and 50
// connected clients.
HRESULT MeasureServiceCpu(const char* label);
// (3) From BITS's TRANSFERRED to the client's DownloadStateChange(2). The client stays connected
// afterwards, with the last download still recorded.
HRESULT MeasureDownloadLatency(Client& client);
// (4) Activation of the updater against the bare LocalService COM server.
HRESULT RegisterBareServer();
void RemoveBareServer();
HRESULT ActivateBare();
HRESULT MeasureActivation(const char* label);
// The first activation of the updater and of the bare server after their services started.
HRESULT MeasureFirstActivation(const char* label, int rounds);
HRESULT RestartService(const wchar_t* name);

}  // namespace BenchDownload
