// The questions the download job asks BITS about the one recorded download.
#pragma once

#include <windows.h>
#include <bits.h>

#include "UpdaterLib.h"
#include "platform/atl/CComPtr.h"

namespace Jobs {

// BITS job state to the job model's state.
EnumJobState MapBitsJobState(BG_JOB_STATE state);

// transferred / total * 100, truncated; 0 while either count is unknown or the total is 0.
long ComputeProgressPercent(UINT64 transferred, UINT64 total);

// The BITS job with the given id among the jobs of every user: S_OK with the job (the caller
// releases it), S_FALSE when id is GUID_NULL or BITS has no such job, or a failure. Asked through
// the process's shared manager, replaced and asked once more when that one fails.
HRESULT FindBitsJob(const GUID& id, IBackgroundCopyJob** job);

// FindBitsJob through a manager the caller already has.
HRESULT FindBitsJob(IBackgroundCopyManager* manager, const GUID& id, IBackgroundCopyJob** job);

// The walk of FindBitsJob over jobs already enumerated: S_OK with the job whose whole id equals
// id, S_FALSE when there is none, or a failure.
HRESULT FindBitsJob(IEnumBackgroundCopyJobs* jobs, const GUID& id, IBackgroundCopyJob** job);

// The percentage of the job's transfer: 100 once transferred, the first file's share while
// transferring, else 0.
HRESULT ComputeBitsJobProgress(IBackgroundCopyJob* job, long* percent);

// The same from a state the caller has just asked of the job.
HRESULT ComputeBitsJobProgress(IBackgroundCopyJob* job, BG_JOB_STATE state, long* percent);

// Gives a new download job its timeouts: BITS keeps trying a transfer that makes no progress for
// one day (SetNoProgressTimeout 86400 s) and waits an hour before it retries one that failed
// transiently (SetMinimumRetryDelay 3600 s). The first failure is returned.
HRESULT SetDownloadTimeouts(IBackgroundCopyJob* job);

// A new BITS manager (CLSCTX_LOCAL_SERVER).
HRESULT CreateBitsManager(IBackgroundCopyManager** manager);

// What an event thread keeps between its polls: the BITS manager (the process's shared one, see
// jobs/BitsManager.h, fetched once into the thread's apartment), and the recorded job while the
// record names the same id. Each question gives what FindBitsJob followed by the same calls on the
// job found would give at that moment; the kept objects only spare the activation and the search.
// BITS is asked afresh (FindBitsJob) when the id changes, when a call on the kept job fails (a job
// ended elsewhere, a new BITS host), when the kept job reports a state in which BITS may already
// have dropped it from its list (cancelled, acknowledged), and after kAnswersBetweenLooks answers
// in any case, which bounds what a BITS that lets go of a job whose pointer still answers a live
// state could hide. Used by one thread only, in its own apartment.
class BitsJobWatch {
public:
    static constexpr unsigned kAnswersBetweenLooks = 60;  // two per poll: a look every 30 s

    BitsJobWatch() = default;
    // Starts from the given manager rather than a new one: the tests' way to stand for a BITS that
    // drops a job from its list while a pointer to it still answers, which Wine's never does.
    explicit BitsJobWatch(IBackgroundCopyManager* manager) : m_manager(manager) {}

    // ComputeState's question: S_OK with found and, when found, the job's state; or a failure.
    HRESULT QueryState(const GUID& id, bool* found, BG_JOB_STATE* state);
    // ComputeProgress's question: S_OK with the percentage (0 without a job); or a failure.
    HRESULT QueryProgress(const GUID& id, long* percent);
    // The job itself, for a call that ends it (Complete, Cancel): what FindBitsJob gives (S_OK with
    // the job, which the caller releases; S_FALSE when id is GUID_NULL or BITS has no such job; or a
    // failure), the kept job when it still answers a state in which BITS lists it.
    HRESULT FindJob(const GUID& id, IBackgroundCopyJob** job);

    // How many times BITS was asked afresh for the job: the tests show with it what was kept.
    unsigned FreshLooks() const { return m_freshLooks; }

private:
    bool HoldsJob(const GUID& id);
    HRESULT Find(const GUID& id, IBackgroundCopyJob** job);
    void Keep(const GUID& id, IBackgroundCopyJob* job);
    // The manager failed: the shared one is replaced for every user, one given to the watch is
    // only let go.
    void LetGoOfManager();

    ATL::CComPtr<IBackgroundCopyManager> m_manager;
    bool m_shared = false;  // m_manager is the process's shared one, of m_generation
    unsigned m_generation = 0;
    ATL::CComPtr<IBackgroundCopyJob> m_job;
    GUID m_id = GUID_NULL;
    unsigned m_answers = 0;
    unsigned m_freshLooks = 0;
};

}  // namespace Jobs
