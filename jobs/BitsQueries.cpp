#include "jobs/BitsQueries.h"

#include "platform/atl/CComPtr.h"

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
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = CreateBitsManager(&manager);
    if (FAILED(hr)) return hr;
    // The service runs as LocalSystem and sees the jobs of every owner.
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    if (FAILED(hr)) return hr;
    return FindBitsJob(jobs, id, job);
}

HRESULT FindBitsJob(IEnumBackgroundCopyJobs* jobs, const GUID& id, IBackgroundCopyJob** job)
{
    if (!job) return E_POINTER;
    *job = nullptr;
    ULONG count = 0;
    HRESULT hr = jobs->GetCount(&count);
    if (FAILED(hr)) return hr;
    if (count == 0) return S_FALSE;
    for (;;) {
        ATL::CComPtr<IBackgroundCopyJob> candidate;
        hr = jobs->Next(1, &candidate, nullptr);
        if (FAILED(hr)) return hr;
        if (hr != S_OK || !candidate) return S_FALSE;
        GUID candidateId = GUID_NULL;
        hr = candidate->GetId(&candidateId);
        if (FAILED(hr)) return hr;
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
    HRESULT hr = job->GetState(&state);
    if (FAILED(hr)) return hr;
    if (state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ACKNOWLEDGED) {
        *percent = 100;
        return S_OK;
    }
    if (state != BG_JOB_STATE_TRANSFERRING) return S_OK;
    ATL::CComPtr<IEnumBackgroundCopyFiles> files;
    hr = job->EnumFiles(&files);
    if (FAILED(hr)) return hr;
    ATL::CComPtr<IBackgroundCopyFile> file;
    hr = files->Next(1, &file, nullptr);
    if (FAILED(hr)) return hr;
    if (hr != S_OK || !file) return S_OK;
    BG_FILE_PROGRESS progress = {};
    hr = file->GetProgress(&progress);
    if (FAILED(hr)) return hr;
    *percent = ComputeProgressPercent(progress.BytesTransferred, progress.BytesTotal);
    return S_OK;
}

}  // namespace Jobs
