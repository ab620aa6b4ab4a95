// DownloadWorkerLock: lets one download worker run at a time in the whole process. A critical
// section made during static initialisation (spin count 0) and never deleted; if it cannot be made
// the process ends before its entry point with that error.
#pragma once

namespace Jobs {

// Held by a download worker for its whole run.
class ScopedDownloadWorkerLock {
public:
    ScopedDownloadWorkerLock();
    ~ScopedDownloadWorkerLock();
    ScopedDownloadWorkerLock(const ScopedDownloadWorkerLock&) = delete;
    ScopedDownloadWorkerLock& operator=(const ScopedDownloadWorkerLock&) = delete;
};

}  // namespace Jobs
