// The questions the download job asks BITS about the one recorded download.
#pragma once

#include <windows.h>
#include <bits.h>

#include "UpdaterLib.h"

namespace Jobs {

// BITS job state to the job model's state.
EnumJobState MapBitsJobState(BG_JOB_STATE state);

// transferred / total * 100, truncated; 0 while either count is unknown or the total is 0.
long ComputeProgressPercent(UINT64 transferred, UINT64 total);

// The BITS job with the given id among the jobs of every user: S_OK with the job (the caller
// releases it), S_FALSE when id is GUID_NULL or BITS has no such job, or a failure.
HRESULT FindBitsJob(const GUID& id, IBackgroundCopyJob** job);

// The walk of FindBitsJob over jobs already enumerated: S_OK with the job whose whole id equals
// id, S_FALSE when there is none, or a failure.
HRESULT FindBitsJob(IEnumBackgroundCopyJobs* jobs, const GUID& id, IBackgroundCopyJob** job);

// The percentage of the job's transfer: 100 once transferred, the first file's share while
// transferring, else 0.
HRESULT ComputeBitsJobProgress(IBackgroundCopyJob* job, long* percent);

// A new BITS manager (CLSCTX_LOCAL_SERVER).
HRESULT CreateBitsManager(IBackgroundCopyManager** manager);

}  // namespace Jobs
