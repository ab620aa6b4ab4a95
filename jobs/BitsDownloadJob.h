// The download of the newest installer through BITS. The members run on the service thread; a
// worker thread creates and starts the one BITS job of the machine and records it; an event
// thread, alive while a sink is connected, polls BITS every second and pushes state and progress
// into the object through its own IDispatch.
#pragma once

#include <windows.h>
#include <bits.h>

#include <string>

#include "foundation/locking/ThreadLock.h"
#include "jobs/BitsManager.h"
#include "jobs/BitsQueries.h"
#include "jobs/JobIds.h"
#include "jobs/UpdaterJob.h"
#include "platform/system/ScopedHolder.h"

class CBitsDownloadJob : public CUpdaterJob<CBitsDownloadJob, &CLSID_BitsDownloadJob> {
public:
    // How long the event thread keeps asking a BITS that does not answer (each poll through a new
    // manager) before the download shows as failed.
    static constexpr DWORD kBitsRetryMs = 10000;

    HRESULT FinalConstruct();
    void FinalRelease();

    // IWelkoUpdaterJob
    STDMETHOD(Start)() override;
    STDMETHOD(Cancel)() override;
    STDMETHOD(Complete)() override;
    STDMETHOD(get_FileName)(BSTR* pValue) override;
    STDMETHOD(put_FileName)(BSTR value) override;
    STDMETHOD(get_Progress)(LONG* pValue) override;
    STDMETHOD(get_Parameters)(BSTR* pValue) override;
    STDMETHOD(put_Parameters)(BSTR value) override;

    // The connection point's Advise and Unadvise: the first sink starts the event thread, the
    // last one stops it.
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    STDMETHOD(Unadvise)(DWORD dwCookie) override;

    // One question to BITS, through what this thread keeps between constructions when it keeps
    // anything (Jobs::ApartmentBitsWatch), else through a manager and a job found for it.
    HRESULT ComputeState(EnumJobState* state);
    HRESULT ComputeProgress(long* percent);
    // The same through what the event thread keeps between its polls.
    HRESULT ComputeState(EnumJobState* state, Jobs::BitsJobWatch& watch);
    HRESULT ComputeProgress(long* percent, Jobs::BitsJobWatch& watch);

    // The bodies of the two threads.
    HRESULT RunWorkerThread();
    HRESULT RunEventThread(DWORD cookie, HANDLE stopEvent);

private:
    HRESULT StartWorkerThread();
    HRESULT StartEventThread();
    bool IsWorkerRunning();
    // S_OK with a copy of the running worker's handle to wait on and its thread id, S_FALSE when no
    // worker runs, or a failure. A copy, since a call delivered during the wait (another Cancel)
    // may close the job's own.
    HRESULT RunningWorker(System::ScopedHandle& worker, DWORD* workerId);
    // Ends the recorded BITS job with end (Cancel or Complete) and clears the record: S_OK with
    // the job's id and the file it had recorded, S_FALSE when no job is recorded, or a failure.
    HRESULT EndRecordedJob(HRESULT (STDMETHODCALLTYPE IBackgroundCopyJob::*end)(), GUID& id,
                           std::wstring& file);
    bool IsCancelRequested() const;

    static DWORD WINAPI WorkerThreadProc(void* parameter);
    static DWORD WINAPI EventThreadProc(void* parameter);

    System::ScopedHandle m_hCancelEvent;
    // The event thread asks whether the worker runs while the apartment thread replaces or closes
    // its handle: both touch the handle only under this lock, which guards nothing else.
    Locking::ThreadLock m_workerLock;
    System::ScopedHandle m_hWorkerThread;
    DWORD m_dwWorkerThreadId = 0;
    DWORD m_dwWorkerCookie = 0;

    // Each event thread gets a stop event of its own: a sink that connects right after the last
    // one left starts a new thread while the old one may not yet have seen its stop.
    System::ScopedHandle m_hStopEvent;
    System::ScopedHandle m_hEventThread;
    DWORD m_dwEventThreadId = 0;

    LONG m_sinkCount = 0;

    // The object keeps the process's shared BITS manager while it lives.
    Jobs::SharedBitsManagerUse m_bitsManagerUse;
};

namespace Jobs {

// What the download jobs made on one apartment thread keep between their constructions: a watch of
// the recorded job (the BITS manager and the job itself, as the event thread keeps them between its
// polls, with the same fresh looks), and a use of the process's shared manager, so that the last
// job object's going does not let the manager go. Every construction asks BITS for the job's state
// all the same; what is kept only spares the manager's activation and the search for the job.
//
// Made and ended on its thread while COM is up there; the service's module holds one while its
// class objects are registered. Its making loads the download record and, when the record names a
// job, asks BITS once, so that the first activation finds both at hand.
class ApartmentBitsWatch {
public:
    ApartmentBitsWatch();
    ~ApartmentBitsWatch();
    ApartmentBitsWatch(const ApartmentBitsWatch&) = delete;
    ApartmentBitsWatch& operator=(const ApartmentBitsWatch&) = delete;

    // The watch kept for the calling thread, or null when it keeps none.
    static BitsJobWatch* ForThisThread();

private:
    SharedBitsManagerUse m_use;
    BitsJobWatch m_watch;
    ApartmentBitsWatch* m_previous;  // the thread's keep before this one (none, in the service)
};

}  // namespace Jobs
