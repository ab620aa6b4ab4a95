// (1) One poll of the event thread (the state question and the progress question) with 1, 10 and
// 50 jobs in BITS, the recorded one walked last: as first built (a new manager and a walk over
// every job of every user for each question), through FindBitsJob as it is now, through what the
// event thread keeps between its polls, and asked straight of a kept job pointer (the limit).
#include <cstdio>

#include "jobs/BitsQueries.h"
#include "platform/system/HResult.h"
#include "bench/download/BenchDownload.h"

namespace BenchDownload {

namespace {

// The id of the job that the walk meets last, and how many jobs it met.
HRESULT LastEnumeratedJob(IBackgroundCopyManager* manager, GUID* id, ULONG* count)
{
    *id = GUID_NULL;
    return ForEachBitsJob(
        manager, [&](IBackgroundCopyJob* job, bool*) { return job->GetId(id); }, count);
}

// The state question, its answer mapped as the event thread maps it.
HRESULT AskState(IBackgroundCopyJob* job)
{
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    const HRESULT hr = job->GetState(&state);
    RETURN_IF_FAILED(hr);
    volatile EnumJobState mapped = Jobs::MapBitsJobState(state);
    (void)mapped;
    return S_OK;
}

// The two questions of one poll as the service first asked them: each a new BITS manager and a walk
// over every user's jobs.
HRESULT WalkForJob(const GUID& id, IBackgroundCopyJob** job)
{
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    RETURN_IF_FAILED(hr);
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    RETURN_IF_FAILED(hr);
    hr = Jobs::FindBitsJob(jobs, id, job);
    return hr == S_OK ? S_OK : FAILED(hr) ? hr : E_UNEXPECTED;
}

HRESULT PollByWalk(const GUID& id)
{
    ATL::CComPtr<IBackgroundCopyJob> job;
    HRESULT hr = WalkForJob(id, &job);
    RETURN_IF_FAILED(hr);
    hr = AskState(job);
    RETURN_IF_FAILED(hr);
    job.Release();
    hr = WalkForJob(id, &job);
    RETURN_IF_FAILED(hr);
    long percent = 0;
    return Jobs::ComputeBitsJobProgress(job, &percent);
}

// The same two questions through FindBitsJob as it is now (the process's shared manager, the job
// asked for by its id), as Start, Cancel, Complete and the construction ask them.
HRESULT PollByFind(const GUID& id)
{
    ATL::CComPtr<IBackgroundCopyJob> job;
    HRESULT hr = Jobs::FindBitsJob(id, &job);
    if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;
    hr = AskState(job);
    RETURN_IF_FAILED(hr);
    job.Release();
    hr = Jobs::FindBitsJob(id, &job);
    if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;
    long percent = 0;
    return Jobs::ComputeBitsJobProgress(job, &percent);
}

// The event thread's poll: the two questions through what it keeps between polls (its walks once
// in a while included).
HRESULT PollByWatch(Jobs::BitsJobWatch& watch, const GUID& id)
{
    bool found = false;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    HRESULT hr = watch.QueryState(id, &found, &state);
    RETURN_IF_FAILED(hr);
    if (!found) return E_UNEXPECTED;
    volatile EnumJobState mapped = Jobs::MapBitsJobState(state);
    (void)mapped;
    long percent = 0;
    return watch.QueryProgress(id, &percent);
}

// The limit: the same two questions asked of a job pointer that is kept.
HRESULT PollKeptPointer(IBackgroundCopyJob* job)
{
    const HRESULT hr = AskState(job);
    RETURN_IF_FAILED(hr);
    long percent = 0;
    return Jobs::ComputeBitsJobProgress(job, &percent);
}

}  // namespace

HRESULT MeasurePoll()
{
    printf("(1) one poll: the state question, then the progress question\n");
    printf("    the job looked for is the last one the walk meets; median of %d rounds (fastest..slowest)\n",
           kPollRounds);
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    RETURN_IF_FAILED(hr);
    {
        std::vector<double> rounds;
        for (int round = 0; round < kPollRounds && SUCCEEDED(hr); ++round) {
            const double t0 = Seconds();
            for (int i = 0; i < 20 && SUCCEEDED(hr); ++i) {
                ATL::CComPtr<IBackgroundCopyManager> another;
                hr = Jobs::CreateBitsManager(&another);
            }
            rounds.push_back((Seconds() - t0) * 1000.0 / 20);
        }
        RETURN_IF_FAILED(hr);
        const Bench::Spread spread = Bench::SpreadOf(rounds);
        printf("  CreateBitsManager alone                                   %10.2f ms        (%.2f..%.2f)\n",
               spread.median, spread.low, spread.high);
    }
    std::vector<BenchJob> jobs;
    for (size_t wanted : {1u, 10u, 50u}) {
        while (jobs.size() < wanted && SUCCEEDED(hr)) hr = AddBenchJob(manager, &jobs);
        if (FAILED(hr)) break;
        GUID last = GUID_NULL;
        ULONG count = 0;
        hr = LastEnumeratedJob(manager, &last, &count);
        if (FAILED(hr)) break;
        ATL::CComPtr<IBackgroundCopyJob> kept;
        hr = manager->GetJob(last, &kept);
        if (FAILED(hr)) break;
        Jobs::BitsJobWatch watch;
        std::vector<Figure> figures;
        figures.push_back({"a new manager and a walk, twice", [&] { return PollByWalk(last); }});
        figures.push_back({"FindBitsJob (shared manager), twice", [&] { return PollByFind(last); }});
        figures.push_back({"the event thread's poll (kept)", [&] { return PollByWatch(watch, last); }});
        figures.push_back({"limit: a kept job pointer", [&] { return PollKeptPointer(kept); }});
        hr = MeasureInTurns(figures);
        if (FAILED(hr)) break;
        printf("  %2lu jobs in BITS (%2u created here):\n", count, static_cast<unsigned>(jobs.size()));
        for (const Figure& figure : figures) {
            const Bench::Spread spread = Bench::SpreadOf(figure.rounds);
            printf("    %-40s %5d polls a round %8.2f ms/poll   (%.2f..%.2f)\n", figure.label, figure.polls,
                   spread.median, spread.low, spread.high);
        }
        printf("    the event thread's poll against the limit: %.2f times (goal at most 1.5)\n",
               Median(figures[2].rounds) / Median(figures[3].rounds));
        fflush(stdout);
    }
    // None of them was ever resumed, so cancelling is safe.
    for (auto& entry : jobs) {
        entry.job->Cancel();
        ::DeleteFileW(entry.file.c_str());
    }
    jobs.clear();
    // Cancelled jobs leave the enumeration when BITS gets round to it; the later figures walk
    // whatever is left.
    ULONG left = 0;
    const DWORD start = ::GetTickCount();
    do {
        ::Sleep(100);
        ATL::CComPtr<IEnumBackgroundCopyJobs> all;
        if (FAILED(manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &all)) || FAILED(all->GetCount(&left))) break;
    } while (left > 0 && ::GetTickCount() - start < 5000);
    printf("  after cancelling them: %lu jobs left in BITS\n", left);
    if (FAILED(hr)) printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
    return hr;
}

}  // namespace BenchDownload
