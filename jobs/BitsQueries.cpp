#include "jobs/BitsQueries.h"

#include "jobs/BitsManager.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"

namespace Jobs {

EnumJobState MapBitsJobState(BG_JOB_STATE state)
{
    switch (state) {
        case BG_JOB_STATE_QUEUED:
        case BG_JOB_STATE_CONNECTING:
        case BG_JOB_STATE_TRANSFERRING:
        case BG_JOB_STATE_SUSPENDED:
        case BG_JOB_STATE_TRANSIENT_ERROR:
            return JobState_Running;
        case BG_JOB_STATE_ERROR:
            return JobState_Error;
        case BG_JOB_STATE_TRANSFERRED:
        case BG_JOB_STATE_ACKNOWLEDGED:
            return JobState_Finished;
        default:
            return JobState_None;
    }
}

long ComputeProgressPercent(UINT64 transferred, UINT64 total)
{
    if (transferred == BG_SIZE_UNKNOWN || total == BG_SIZE_UNKNOWN || total == 0) return 0;
    // The quotient first, then the scale, each rounded to double precision: on x87 the
    // intermediate would otherwise keep extended precision and 29 of 100 would come out as 29
    // rather than the 28 that double arithmetic gives.
    volatile double quotient = static_cast<double>(transferred) / static_cast<double>(total);
    volatile double scaled = quotient * 100.0;
    return static_cast<long>(scaled);
}

HRESULT SetDownloadTimeouts(IBackgroundCopyJob* job)
{
    if (!job) return E_POINTER;
    RETURN_IF_FAILED(job->SetNoProgressTimeout(86400));
    return job->SetMinimumRetryDelay(3600);
}

HRESULT CreateBitsManager(IBackgroundCopyManager** manager)
{
    return ::CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_IBackgroundCopyManager, reinterpret_cast<void**>(manager));
}

HRESULT FindBitsJob(const GUID& id, IBackgroundCopyJob** job)
{
    if (!job) return E_POINTER;
    *job = nullptr;
    if (IsEqualGUID(id, GUID_NULL)) return S_FALSE;
    return AskBits([&](IBackgroundCopyManager* manager) { return FindBitsJob(manager, id, job); });
}

HRESULT FindBitsJob(IBackgroundCopyManager* manager, const GUID& id, IBackgroundCopyJob** job)
{
    if (!job) return E_POINTER;
    *job = nullptr;
    if (IsEqualGUID(id, GUID_NULL)) return S_FALSE;
    // By its id first: one call instead of two across processes for every job BITS holds. A job
    // that BITS hands out by its id is in its queue, and the walk below over the jobs of every user
    // meets every job of the queue, so a hit is what the walk would find. Whatever else GetJob
    // answers (not found, a job of another owner that it will not hand out, any failure) decides
    // nothing: the walk gives the answer then.
    ATL::CComPtr<IBackgroundCopyJob> byId;
    const HRESULT hr = manager->GetJob(id, &byId);
    if (hr == S_OK && byId) {
        *job = byId.Detach();
        return S_OK;
    }
    // The service runs as LocalSystem and sees the jobs of every owner.
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    RETURN_IF_FAILED(manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs));
    return FindBitsJob(jobs, id, job);
}

HRESULT FindBitsJob(IEnumBackgroundCopyJobs* jobs, const GUID& id, IBackgroundCopyJob** job)
{
    if (!job) return E_POINTER;
    *job = nullptr;
    ULONG count = 0;
    RETURN_IF_FAILED(jobs->GetCount(&count));
    if (count == 0) return S_FALSE;
    for (;;) {
        ATL::CComPtr<IBackgroundCopyJob> candidate;
        const HRESULT hr = jobs->Next(1, &candidate, nullptr);
        RETURN_IF_FAILED(hr);
        if (hr != S_OK || !candidate) return S_FALSE;
        GUID candidateId = GUID_NULL;
        RETURN_IF_FAILED(candidate->GetId(&candidateId));
        if (IsEqualGUID(candidateId, id)) {
            *job = candidate.Detach();
            return S_OK;
        }
    }
}

HRESULT ComputeBitsJobProgress(IBackgroundCopyJob* job, long* percent)
{
    *percent = 0;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    RETURN_IF_FAILED(job->GetState(&state));
    return ComputeBitsJobProgress(job, state, percent);
}

HRESULT ComputeBitsJobProgress(IBackgroundCopyJob* job, BG_JOB_STATE state, long* percent)
{
    *percent = 0;
    if (state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ACKNOWLEDGED) {
        *percent = 100;
        return S_OK;
    }
    if (state != BG_JOB_STATE_TRANSFERRING) return S_OK;
    ATL::CComPtr<IEnumBackgroundCopyFiles> files;
    RETURN_IF_FAILED(job->EnumFiles(&files));
    ATL::CComPtr<IBackgroundCopyFile> file;
    const HRESULT hr = files->Next(1, &file, nullptr);
    RETURN_IF_FAILED(hr);
    if (hr != S_OK || !file) return S_OK;
    BG_FILE_PROGRESS progress = {};
    RETURN_IF_FAILED(file->GetProgress(&progress));
    *percent = ComputeProgressPercent(progress.BytesTransferred, progress.BytesTotal);
    return S_OK;
}

namespace {

// The states in which the job may still be in BITS's list. Once cancelled or acknowledged, BITS
// drops it when it sees fit while a pointer to it may go on answering: only a walk tells then.
bool IsListedState(BG_JOB_STATE state)
{
    return state <= BG_JOB_STATE_TRANSFERRED;
}

}  // namespace

bool BitsJobWatch::HoldsJob(const GUID& id)
{
    if (m_job && (!IsEqualGUID(id, m_id) || m_answers >= kAnswersBetweenLooks)) m_job.Release();
    return m_job != nullptr;
}

void BitsJobWatch::Keep(const GUID& id, IBackgroundCopyJob* job)
{
    m_job = job;
    m_id = id;
    m_answers = 0;
}

HRESULT BitsJobWatch::Find(const GUID& id, IBackgroundCopyJob** job)
{
    m_job.Release();
    ++m_freshLooks;
    if (m_manager) {
        const HRESULT hr = FindBitsJob(m_manager, id, job);
        if (SUCCEEDED(hr)) return hr;
        // A manager of a BITS host that has gone answers nothing any more; what a new one says is
        // what FindBitsJob would say.
        LetGoOfManager();
    }
    SharedBitsManager& shared = SharedBitsManager::Instance();
    RETURN_IF_FAILED(shared.Get(m_manager, &m_generation));
    m_shared = true;
    const HRESULT hr = FindBitsJob(m_manager, id, job);
    if (FAILED(hr)) LetGoOfManager();
    return hr;
}

void BitsJobWatch::LetGoOfManager()
{
    m_manager.Release();
    if (m_shared) SharedBitsManager::Instance().Replace(m_generation);
    m_shared = false;
}

HRESULT BitsJobWatch::QueryState(const GUID& id, bool* found, BG_JOB_STATE* state)
{
    *found = false;
    if (IsEqualGUID(id, GUID_NULL)) {
        m_job.Release();
        return S_OK;
    }
    if (HoldsJob(id)) {
        BG_JOB_STATE kept = BG_JOB_STATE_QUEUED;
        if (SUCCEEDED(m_job->GetState(&kept)) && IsListedState(kept)) {
            ++m_answers;
            *found = true;
            *state = kept;
            return S_OK;
        }
    }
    ATL::CComPtr<IBackgroundCopyJob> job;
    const HRESULT hr = Find(id, &job);
    RETURN_IF_FALSE_OR_FAILED(hr);
    RETURN_IF_FAILED(job->GetState(state));
    *found = true;
    Keep(id, job);
    return S_OK;
}

HRESULT BitsJobWatch::QueryProgress(const GUID& id, long* percent)
{
    *percent = 0;
    if (IsEqualGUID(id, GUID_NULL)) {
        m_job.Release();
        return S_OK;
    }
    if (HoldsJob(id)) {
        BG_JOB_STATE kept = BG_JOB_STATE_QUEUED;
        long keptPercent = 0;
        if (SUCCEEDED(m_job->GetState(&kept)) && IsListedState(kept) &&
            SUCCEEDED(ComputeBitsJobProgress(m_job, kept, &keptPercent))) {
            ++m_answers;
            *percent = keptPercent;
            return S_OK;
        }
    }
    ATL::CComPtr<IBackgroundCopyJob> job;
    const HRESULT hr = Find(id, &job);
    RETURN_IF_FALSE_OR_FAILED(hr);
    RETURN_IF_FAILED(ComputeBitsJobProgress(job, percent));
    Keep(id, job);
    return S_OK;
}

HRESULT BitsJobWatch::FindJob(const GUID& id, IBackgroundCopyJob** job)
{
    if (!job) return E_POINTER;
    *job = nullptr;
    if (IsEqualGUID(id, GUID_NULL)) {
        m_job.Release();
        return S_FALSE;
    }
    if (HoldsJob(id)) {
        BG_JOB_STATE kept = BG_JOB_STATE_QUEUED;
        if (SUCCEEDED(m_job->GetState(&kept)) && IsListedState(kept)) {
            ++m_answers;
            *job = ATL::CComPtr<IBackgroundCopyJob>(m_job).Detach();
            return S_OK;
        }
    }
    ATL::CComPtr<IBackgroundCopyJob> found;
    const HRESULT hr = Find(id, &found);
    if (hr != S_OK) return hr;
    Keep(id, found);
    *job = found.Detach();
    return S_OK;
}

}  // namespace Jobs
