#include "jobs/BitsDownloadJob.h"

#include <objbase.h>

#include <memory>
#include <string>

#include "foundation/locking/ScopedLock.h"
#include "foundation/logging/Logging.h"
#include "jobs/BitsQueries.h"
#include "jobs/DownloadFolder.h"
#include "jobs/DownloadJobRecord.h"
#include "jobs/DownloadWorkerLock.h"
#include "jobs/JobThread.h"
#include "jobs/UpdateServer.h"
#include "platform/system/HResult.h"
#include "jobs/ClientVersion.h"

namespace {

const wchar_t kNoInterfaceLine[] = L"BitsJob: failed to get job interface pointer";
const Jobs::JobThreadLines kWorkerLines = {L"BitsJob: worker thread started",
                                           L"BitsJob: worker thread exit [0x%x]",
                                           L"BitsJob: failed to start worker thread [0x%x]"};
const Jobs::JobThreadLines kEventLines = {L"BitsJob: event thread started",
                                          L"BitsJob: event thread exit [0x%x]",
                                          L"BitsJob: failed to start event thread [0x%x]"};

std::wstring GuidText(const GUID& guid)
{
    wchar_t text[40] = {};
    ::StringFromGUID2(guid, text, ARRAYSIZE(text));
    return text;
}

// What an event thread owns: its hand-over cookie and its own stop event.
struct EventThreadStart {
    CBitsDownloadJob* job;
    DWORD cookie;
    System::ScopedHandle stopEvent;
};

}  // namespace

HRESULT CBitsDownloadJob::FinalConstruct()
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    if (!record.IsLoaded()) {
        RETURN_IF_FAILED(record.Load());
        record.SetLoaded();
    }
    RETURN_IF_FAILED(ComputeState(&m_state));
    m_hCancelEvent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    RETURN_LAST_ERROR_IF(!m_hCancelEvent);
    return S_OK;
}

void CBitsDownloadJob::FinalRelease()
{
    DownloadJobRecord::Instance().Save();
    // The holders close the events and thread handles. The threads are neither signalled nor
    // awaited: a thread still in its body holds a reference, so this runs after the bodies end.
}

STDMETHODIMP CBitsDownloadJob::Start()
{
    LOG_TRACE(L"BitsJob: Start");
    // The event it fires lets COM deliver other calls, the updater's release of this job among
    // them; the job must outlive the member that goes on using it.
    ATL::CComPtr<IUnknown> keepAlive(GetUnknown());
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    // The stored state alone does not tell: a poll of the event thread made before this Start may
    // arrive after it and replace JobState_Running while the worker still runs.
    if (state == JobState_Running || IsWorkerRunning()) return InvalidState();
    DownloadJobRecord::Instance().SetError(S_OK);
    RETURN_IF_FAILED(put_State(JobState_Running));
    return StartWorkerThread();
}

STDMETHODIMP CBitsDownloadJob::Cancel()
{
    LOG_TRACE(L"BitsJob: Cancel");
    // The wait for the worker, the event and the calls to BITS all let COM deliver other calls,
    // the worker's and the updater's releases of this job among them.
    ATL::CComPtr<IUnknown> keepAlive(GetUnknown());
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    if (state == JobState_None) return InvalidState();

    System::ScopedHandle worker;
    DWORD workerId = 0;
    HRESULT hr = RunningWorker(worker, &workerId);
    RETURN_IF_FAILED(hr);
    if (hr == S_OK) {
        ::SetEvent(m_hCancelEvent.Get());
        // The worker releases its marshalled pointer into this apartment as it ends: the wait must
        // keep delivering COM calls or the two would wait for each other.
        hr = Jobs::WaitInApartment(worker.Get(), INFINITE);
        if (hr != S_OK) {
            // The worker may still run: nothing below may act as if it had ended. The cancel
            // request stays for it to see.
            RETURN_HR_LOGGED(SUCCEEDED(hr) ? E_FAIL : hr,
                             L"BitsJob: failed to wait for the worker thread [0x%x]");
        }
        // A Start delivered during the wait, once the worker had ended, may have made a new one:
        // that one is not this Cancel's to forget.
        Locking::ScopedLock lock(m_workerLock);
        if (m_dwWorkerThreadId == workerId) {
            ::ResetEvent(m_hCancelEvent.Get());
            m_hWorkerThread.Close();
        }
    }
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    record.SetError(S_OK);
    RETURN_IF_FAILED(put_State(JobState_None));

    GUID id = GUID_NULL;
    std::wstring file;
    hr = EndRecordedJob(&IBackgroundCopyJob::Cancel, id, file);
    RETURN_IF_FALSE_OR_FAILED(hr);
    // The partial download goes at the next restart of the machine; a file the service did not
    // put into its own folder is not its to delete, whatever the record says.
    if (Jobs::IsInDownloadFolder(file)) {
        ::MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    } else if (!file.empty()) {
        LOG_WARNING(L"BitsJob: recorded file %s is outside the download folder; left alone", file.c_str());
    }
    LOG_DETAIL(L"BitsJob: job cancelled guid=%s", GuidText(id).c_str());
    return S_OK;
}

STDMETHODIMP CBitsDownloadJob::Complete()
{
    LOG_TRACE(L"BitsJob: Complete");
    // The calls to BITS let COM deliver other calls, the updater's release of this job among them.
    ATL::CComPtr<IUnknown> keepAlive(GetUnknown());
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    if (state != JobState_Finished) return InvalidState();

    // BITS then makes the data available under the recorded file's name.
    GUID id = GUID_NULL;
    std::wstring file;
    const HRESULT hr = EndRecordedJob(&IBackgroundCopyJob::Complete, id, file);
    RETURN_IF_FALSE_OR_FAILED(hr);
    LOG_DETAIL(L"BitsJob: job completed guid=%s", GuidText(id).c_str());
    return S_OK;
}

HRESULT CBitsDownloadJob::EndRecordedJob(HRESULT (STDMETHODCALLTYPE IBackgroundCopyJob::*end)(), GUID& id,
                                         std::wstring& file)
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    ATL::CComPtr<IBackgroundCopyJob> job;
    // Through what this thread keeps when it keeps anything: the install request's road to its
    // installer passes here.
    Jobs::BitsJobWatch* kept = Jobs::ApartmentBitsWatch::ForThisThread();
    HRESULT hr = kept ? kept->FindJob(record.GetJobId(), &job) : Jobs::FindBitsJob(record.GetJobId(), &job);
    if (hr != S_OK) return hr;
    RETURN_IF_FAILED(job->GetId(&id));
    RETURN_IF_FAILED((job.p->*end)());
    file = record.GetFile();
    record.SetJobId(GUID_NULL);
    record.SetFile(L"");
    // The download has been taken or given up: a worker failure recorded while it ran (a second
    // Start that found it) must not make the ended download read as failed.
    record.SetError(S_OK);
    record.Save();
    return S_OK;
}

STDMETHODIMP CBitsDownloadJob::get_FileName(BSTR* pValue)
{
    if (!pValue) return E_POINTER;
    const std::wstring file = DownloadJobRecord::Instance().GetFile();
    *pValue = ::SysAllocStringLen(file.c_str(), static_cast<UINT>(file.size()));
    return *pValue ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBitsDownloadJob::put_FileName(BSTR)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBitsDownloadJob::get_Progress(LONG* pValue)
{
    if (!pValue) return E_POINTER;
    long percent = 0;
    RETURN_IF_FAILED(ComputeProgress(&percent));
    *pValue = percent;
    return S_OK;
}

STDMETHODIMP CBitsDownloadJob::get_Parameters(BSTR*)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBitsDownloadJob::put_Parameters(BSTR)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBitsDownloadJob::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    RETURN_IF_FAILED(CProxy_IWelkoUpdaterJobEvents::Advise(pUnkSink, pdwCookie));
    if (++m_sinkCount == 1) return StartEventThread();
    return S_OK;
}

STDMETHODIMP CBitsDownloadJob::Unadvise(DWORD dwCookie)
{
    RETURN_IF_FAILED(CProxy_IWelkoUpdaterJobEvents::Unadvise(dwCookie));
    if (--m_sinkCount == 0 && m_hEventThread) {
        ::SetEvent(m_hStopEvent.Get());
        m_hStopEvent.Close();
        m_hEventThread.Close();
    }
    return S_OK;
}

bool CBitsDownloadJob::IsWorkerRunning()
{
    Locking::ScopedLock lock(m_workerLock);
    return m_hWorkerThread && ::WaitForSingleObject(m_hWorkerThread.Get(), 0) == WAIT_TIMEOUT;
}

HRESULT CBitsDownloadJob::RunningWorker(System::ScopedHandle& worker, DWORD* workerId)
{
    Locking::ScopedLock lock(m_workerLock);
    if (!m_hWorkerThread || ::WaitForSingleObject(m_hWorkerThread.Get(), 0) != WAIT_TIMEOUT) return S_FALSE;
    HANDLE copy = nullptr;
    RETURN_LAST_ERROR_IF(!::DuplicateHandle(::GetCurrentProcess(), m_hWorkerThread.Get(),
                                            ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0));
    worker.Reset(copy);
    *workerId = m_dwWorkerThreadId;
    return S_OK;
}

bool CBitsDownloadJob::IsCancelRequested() const
{
    return m_hCancelEvent && ::WaitForSingleObject(m_hCancelEvent.Get(), 0) == WAIT_OBJECT_0;
}

HRESULT CBitsDownloadJob::ComputeState(EnumJobState* state)
{
    if (Jobs::BitsJobWatch* kept = Jobs::ApartmentBitsWatch::ForThisThread())
        return ComputeState(state, *kept);
    Jobs::BitsJobWatch once;
    return ComputeState(state, once);
}

HRESULT CBitsDownloadJob::ComputeState(EnumJobState* state, Jobs::BitsJobWatch& watch)
{
    if (IsWorkerRunning()) {
        *state = JobState_Running;
        return S_OK;
    }
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    *state = record.GetError() != S_OK ? JobState_Error : JobState_None;
    bool found = false;
    BG_JOB_STATE bitsState = BG_JOB_STATE_QUEUED;
    RETURN_IF_FAILED(watch.QueryState(record.GetJobId(), &found, &bitsState));
    if (found) *state = Jobs::MapBitsJobState(bitsState);
    return S_OK;
}

HRESULT CBitsDownloadJob::ComputeProgress(long* percent)
{
    if (Jobs::BitsJobWatch* kept = Jobs::ApartmentBitsWatch::ForThisThread())
        return ComputeProgress(percent, *kept);
    Jobs::BitsJobWatch once;
    return ComputeProgress(percent, once);
}

HRESULT CBitsDownloadJob::ComputeProgress(long* percent, Jobs::BitsJobWatch& watch)
{
    return watch.QueryProgress(DownloadJobRecord::Instance().GetJobId(), percent);
}

HRESULT CBitsDownloadJob::StartWorkerThread()
{
    Jobs::JobThreadLaunch launch(kWorkerLines, &m_dwWorkerCookie);
    RETURN_IF_FAILED(launch.HandOver(GetUnknown()));
    ::ResetEvent(m_hCancelEvent.Get());
    System::ScopedHandle thread;
    DWORD threadId = 0;
    const HRESULT hr = launch.Start(WorkerThreadProc, this, m_hCancelEvent.Get(), thread, &threadId);
    Locking::ScopedLock lock(m_workerLock);
    m_hWorkerThread = std::move(thread);  // the previous worker's handle goes
    m_dwWorkerThreadId = threadId;
    return hr;
}

HRESULT CBitsDownloadJob::StartEventThread()
{
    auto start = std::make_unique<EventThreadStart>();
    start->job = this;
    Jobs::JobThreadLaunch launch(kEventLines, &start->cookie);
    RETURN_IF_FAILED(launch.HandOver(GetUnknown()));
    System::ScopedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE threadCopy = nullptr;
    if (!stop || !::DuplicateHandle(::GetCurrentProcess(), stop.Get(), ::GetCurrentProcess(), &threadCopy, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS))
        return launch.Failed(HResultFromLastError());
    start->stopEvent.Reset(threadCopy);
    System::ScopedHandle thread;
    RETURN_IF_FAILED(launch.Start(EventThreadProc, start.get(), stop.Get(), thread, &m_dwEventThreadId));
    start.release();  // the thread owns it now
    m_hEventThread = std::move(thread);
    m_hStopEvent = std::move(stop);
    return S_OK;
}

DWORD WINAPI CBitsDownloadJob::WorkerThreadProc(void* parameter)
{
    auto* self = static_cast<CBitsDownloadJob*>(parameter);
    // One worker at a time in the process, for the whole run, on every path.
    Jobs::ScopedDownloadWorkerLock workerLock;
    return Jobs::RunJobThread(kWorkerLines, self->m_dwWorkerCookie, [self]() -> Jobs::JobThreadEnd {
        const HRESULT hr = self->RunWorkerThread();
        if (FAILED(hr)) {
            DownloadJobRecord& record = DownloadJobRecord::Instance();
            record.SetError(hr);
            const HRESULT saved = record.Save();
            if (FAILED(saved)) return Jobs::JobThreadEnd::AtOnce(saved);
        }
        return hr;
    });
}

HRESULT CBitsDownloadJob::RunWorkerThread()
{
    LOG_TRACE(L"BitsJob: RunWorkerThread");
    ATL::CComPtr<IDispatch> self;
    RETURN_IF_FAILED(Jobs::TakeJobDispatch(m_dwWorkerCookie, self, kNoInterfaceLine));

    if (IsCancelRequested()) return S_FALSE;
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    {
        ATL::CComPtr<IBackgroundCopyJob> existing;
        const HRESULT hr = Jobs::FindBitsJob(record.GetJobId(), &existing);
        RETURN_IF_FAILED(hr);
        if (hr == S_OK) {
            LOG_ERROR(L"BitsJob: ERROR: job already exists.");
            return ReportJobError(CLSID_BitsDownloadJob, IDS_INVALID_STATE);
        }
    }
    if (IsCancelRequested()) return S_FALSE;

    FileVersion version = {};
    ReadInstalledClientVersion(version);  // unknown stays 0.0.0.0
    if (IsCancelRequested()) return S_FALSE;

    std::wstring tempFolder;
    RETURN_IF_FAILED_LOGGED(Jobs::GetTempFolder(tempFolder), L"BitsJob: failed to GetTempPath [0x%x]");
    if (IsCancelRequested()) return S_FALSE;

    // The installer is later started with full rights: it must not land where standard users can
    // put files beside it.
    std::wstring folder;
    RETURN_IF_FAILED(Jobs::PrepareDownloadFolder(tempFolder, folder));
    wchar_t file[MAX_PATH];
    if (::GetTempFileNameW(folder.c_str(), L"WEL", 0, file) == 0)
        RETURN_HR_LOGGED(HResultFromLastError(), L"BitsJob: failed to GetTempFileName [0x%x]");
    if (IsCancelRequested()) return S_FALSE;

    Jobs::SharedBitsManager& shared = Jobs::SharedBitsManager::Instance();
    ATL::CComPtr<IBackgroundCopyManager> manager;
    unsigned generation = 0;
    RETURN_IF_FAILED(shared.Get(manager, &generation));
    if (IsCancelRequested()) return S_FALSE;

    GUID id = GUID_NULL;
    ATL::CComPtr<IBackgroundCopyJob> job;
    // Not asked twice: a call that failed on its way back may have made a job. The next Start gets a
    // new manager.
    HRESULT hr = manager->CreateJob(L"WelkoUpdate", BG_JOB_TYPE_DOWNLOAD, &id, &job);
    if (FAILED(hr)) {
        shared.Replace(generation);
        return hr;
    }
    LOG_DETAIL(L"BitsJob: job created guid=%s file=%s", GuidText(id).c_str(), file);
    // Recorded before anything else is asked of BITS: a process that ends from here on (a stop that
    // outlasts its bound on the job threads) leaves a job that the next start finds by its id, never
    // one that nothing knows of.
    record.SetJobId(id);
    record.SetFile(file);
    record.Save();

    const std::wstring url = Jobs::BuildUpdateUrl(Jobs::UpdateBaseUrl(), version.major, version.minor,
                                                  version.build, version.revision);
    hr = job->AddFile(url.c_str(), file);
    if (SUCCEEDED(hr)) {
        LOG_TRACE(L"BitsJob: job added %s", url.c_str());
        hr = Jobs::SetDownloadTimeouts(job);
    }
    if (SUCCEEDED(hr)) hr = job->Resume();
    if (FAILED(hr)) {
        // Never started, so of no use to anyone: cancel it and forget it (the routine saves the
        // record with the failure).
        job->Cancel();
        record.SetJobId(GUID_NULL);
        record.SetFile(L"");
        return hr;
    }
    LOG_TRACE(L"BitsJob: job resumed");
    return S_OK;
}

DWORD WINAPI CBitsDownloadJob::EventThreadProc(void* parameter)
{
    std::unique_ptr<EventThreadStart> start(static_cast<EventThreadStart*>(parameter));
    return Jobs::RunJobThread(kEventLines, start->cookie, [&start]() -> Jobs::JobThreadEnd {
        return start->job->RunEventThread(start->cookie, start->stopEvent.Get());
    });
}

HRESULT CBitsDownloadJob::RunEventThread(DWORD cookie, HANDLE stopEvent)
{
    // Holding the marshalled pointer keeps the object alive while this body runs.
    ATL::CComPtr<IDispatch> self;
    RETURN_IF_FAILED(Jobs::TakeJobDispatch(cookie, self, kNoInterfaceLine));
    long lastProgress = 0;
    // Released before the thread leaves its apartment, as the body ends.
    Jobs::BitsJobWatch watch;
    // When BITS first failed to answer, while it goes on failing.
    bool bitsFailing = false;
    DWORD bitsFailingSince = 0;
    for (;;) {
        const DWORD wait = ::WaitForSingleObject(stopEvent, 1000);
        if (wait == WAIT_OBJECT_0) return S_OK;
        if (wait == WAIT_FAILED) {
            LOG_ERROR(L"BitsJob: failed WaitForSingleObject [0x%x]", wait);
            return E_FAIL;
        }
        if (wait != WAIT_TIMEOUT) continue;

        EnumJobState state = JobState_None;
        long percent = 0;
        HRESULT hr = ComputeState(&state, watch);
        if (SUCCEEDED(hr)) hr = ComputeProgress(&percent, watch);
        if (FAILED(hr)) {
            // A BITS host that went away takes its manager and jobs with it; the watch has replaced
            // the manager, and the next polls ask through a new one. A client must not watch a
            // download for ever that nothing follows: past the bound the download shows as failed.
            // The record keeps the job, for a later object to find once BITS answers again.
            const DWORD now = ::GetTickCount();
            if (!bitsFailing) {
                bitsFailing = true;
                bitsFailingSince = now;
                LOG_WARNING(L"BitsJob: BITS does not answer; asking again [0x%x]", hr);
            }
            if (now - bitsFailingSince < kBitsRetryMs) continue;
            LOG_ERROR(L"BitsJob: BITS did not answer for %u s; the download has failed [0x%x]",
                      static_cast<unsigned>(kBitsRetryMs / 1000), hr);
            long stored = JobState_None;
            if (SUCCEEDED(Jobs::GetJobProperty(self, L"State", &stored)) && stored != JobState_Error)
                Jobs::PutJobProperty(self, L"State", JobState_Error);
            return hr;
        }
        if (bitsFailing) {
            bitsFailing = false;
            LOG_INFO(L"BitsJob: BITS answers again");
        }
        // Compared with what the object holds, not with what this thread pushed last: the
        // object's own members set it too (Start sets Running at once), and a download ended
        // elsewhere before this thread saw it running must still reach the object.
        long stored = JobState_None;
        RETURN_IF_FAILED(Jobs::GetJobProperty(self, L"State", &stored));
        if (state != stored) {
            RETURN_IF_FAILED(Jobs::PutJobProperty(self, L"State", state));
        }
        if (percent != lastProgress) {
            lastProgress = percent;
            RETURN_IF_FAILED(Jobs::PutJobProperty(self, L"Progress", percent));
        }
    }
}

namespace Jobs {

namespace {

thread_local ApartmentBitsWatch* t_kept = nullptr;

}  // namespace

ApartmentBitsWatch::ApartmentBitsWatch() : m_previous(t_kept)
{
    t_kept = this;
    // A record that cannot be read now is read, and its failure logged, by the first construction.
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    if (!record.IsLoaded()) {
        if (FAILED(record.Load())) return;
        record.SetLoaded();
    }
    bool found = false;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    // What BITS answers is of no use yet; a BITS that does not answer is asked again by the first
    // construction.
    m_watch.QueryState(record.GetJobId(), &found, &state);
}

ApartmentBitsWatch::~ApartmentBitsWatch()
{
    t_kept = m_previous;
}

BitsJobWatch* ApartmentBitsWatch::ForThisThread()
{
    return t_kept ? &t_kept->m_watch : nullptr;
}

}  // namespace Jobs
