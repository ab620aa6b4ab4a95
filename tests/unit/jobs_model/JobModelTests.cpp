// The job model on the download job made in this process: the property rule and its events,
// the refusal of a start in the wrong state, what the job answers, and how it keeps itself alive.
// Where a test needs a BITS job it makes one in Wine's BITS that copies a local file (or has no
// file at all); no worker of these tests gets past its cancel, so nothing reaches the network.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "jobs/BitsDownloadJob.h"
#include "jobs/BitsQueries.h"
#include "jobs/DownloadFolder.h"
#include "jobs/DownloadJobRecord.h"
#include "jobs/DownloadWorkerLock.h"
#include "jobs/JobThread.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComObject.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace {

// A sink of _IWelkoUpdaterJobEvents that records (dispid, value) and answers with result.
class JobSink : public TestSupport::RecordingSink {
public:
    explicit JobSink(HRESULT result) : RecordingSink(DIID__IWelkoUpdaterJobEvents, result) {}
};

class JobModel : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        m_locksBefore = _AtlModule.GetLockCount();
        ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&m_job));
        m_job->AddRef();
        EXPECT_EQ(m_locksBefore + 1, _AtlModule.GetLockCount()) << "a live job holds the module";
    }
    void TearDown() override
    {
        m_job->Release();
        EXPECT_EQ(m_locksBefore, _AtlModule.GetLockCount());
        ApartmentTest::TearDown();
    }
    LONG m_locksBefore = 0;
    // Connects sink straight to the job's connection point (no event thread without Advise's
    // override being reached this way, which is what these tests want).
    DWORD Connect(JobSink& sink)
    {
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, m_job->CProxy_IWelkoUpdaterJobEvents::Advise(&sink, &cookie));
        return cookie;
    }
    ATL::CComObject<CBitsDownloadJob>* m_job = nullptr;
};

TEST_F(JobModel, PropertyRuleFiresOnlyChanges)
{
    JobSink sink(S_OK);
    const DWORD cookie = Connect(sink);
    EXPECT_EQ(S_OK, m_job->put_State(JobState_None)) << "the value it already has";
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(S_OK, m_job->put_State(JobState_Error));
    EXPECT_EQ(S_OK, m_job->put_Progress(0)) << "progress starts at 0";
    EXPECT_EQ(S_OK, m_job->put_Progress(42));
    EXPECT_EQ(S_OK, m_job->put_Progress(42));
    const std::vector<std::pair<DISPID, long>> expected = {{1, JobState_Error}, {2, 42}};
    EXPECT_EQ(expected, sink.events);
    EnumJobState state = JobState_None;
    EXPECT_EQ(S_OK, m_job->get_State(&state));
    EXPECT_EQ(JobState_Error, state);
    EXPECT_EQ(S_OK, m_job->CProxy_IWelkoUpdaterJobEvents::Unadvise(cookie));
}

TEST_F(JobModel, LastSinksFailureIsThePutsResultAndEverySinkIsCalled)
{
    JobSink good(S_OK);
    JobSink failing(E_ACCESSDENIED);
    const DWORD first = Connect(good);
    const DWORD second = Connect(failing);
    EXPECT_EQ(E_ACCESSDENIED, m_job->put_Progress(7));
    EXPECT_EQ(1u, good.events.size());
    EXPECT_EQ(1u, failing.events.size());
    LONG progress = 0;
    // The getter of the download job asks BITS; the stored value is what the rule kept.
    EXPECT_EQ(S_OK, m_job->CUpdaterJob::get_Progress(&progress));
    EXPECT_EQ(7, progress);
    m_job->CProxy_IWelkoUpdaterJobEvents::Unadvise(first);
    m_job->CProxy_IWelkoUpdaterJobEvents::Unadvise(second);
    // With no sink the value is stored and the put succeeds.
    EXPECT_EQ(S_OK, m_job->put_Progress(9));
}

TEST_F(JobModel, StartWhileRunningIsRefusedWithInvalidState)
{
    ASSERT_EQ(S_OK, m_job->put_State(JobState_Running));
    EXPECT_EQ(static_cast<HRESULT>(0x80040202), m_job->Start());
    ATL::CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, ::GetErrorInfo(0, &info));
    ATL::CComBSTR description;
    info->GetDescription(&description);
    EXPECT_STREQ(L"Invalid state", description.m_str);
    GUID guid = IID_IUnknown;
    info->GetGUID(&guid);
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, guid));
    m_job->put_State(JobState_None);
    EXPECT_EQ(static_cast<HRESULT>(0x80040202), m_job->Cancel()) << "nothing to cancel";
    EXPECT_EQ(static_cast<HRESULT>(0x80040202), m_job->Complete()) << "nothing finished";
}

TEST_F(JobModel, AnswersItsInterfacesAndTypeInformation)
{
    ATL::CComPtr<ISupportErrorInfo> errorInfo;
    EXPECT_EQ(E_NOINTERFACE,
              m_job->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)));
    ATL::CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, m_job->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    ATL::CComPtr<ITypeInfo> info;
    EXPECT_EQ(DISP_E_BADINDEX, dispatch->GetTypeInfo(1, LOCALE_USER_DEFAULT, &info));
    LPOLESTR name = const_cast<LPOLESTR>(L"Progress");
    DISPID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(6, id);
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(E_NOTIMPL, m_job->get_Parameters(&text));
    EXPECT_EQ(E_NOTIMPL, m_job->put_FileName(nullptr));
    ASSERT_EQ(S_OK, m_job->get_FileName(&text));
    ATL::CComBSTR fileName;
    fileName.Attach(text);
    ASSERT_NE(nullptr, fileName.m_str) << "an empty string, never NULL";
    EXPECT_EQ(0u, fileName.Length());
    EnumJobState* nullState = nullptr;
    EXPECT_EQ(E_POINTER, m_job->get_State(nullState));
}

// The updater's release of its download job can arrive while the job fires (the client's last
// Release during the event): the job stays alive until its loop has called every sink.
TEST_F(JobModel, LastReleaseDuringItsEventEndsTheJobAfterTheLoop)
{
    ATL::CComObject<CBitsDownloadJob>* job = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&job));
    job->AddRef();
    JobSink first(S_OK), second(S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, job->CProxy_IWelkoUpdaterJobEvents::Advise(&first, &cookie));
    ASSERT_EQ(S_OK, job->CProxy_IWelkoUpdaterJobEvents::Advise(&second, &cookie));
    ULONG secondRefsInsideTheCall = 0;
    bool released = false;
    first.onInvoke = [&] {
        if (released) return;
        released = true;
        job->Release();
        secondRefsInsideTheCall = second.m_refs;
    };
    job->put_Progress(5);  // the job may be gone when this returns
    EXPECT_EQ(1u, secondRefsInsideTheCall) << "the job let its sinks go inside its own event";
    EXPECT_EQ(1u, second.events.size()) << "the sink after the releasing one still hears the event";
    EXPECT_EQ(0u, first.m_refs);
    EXPECT_EQ(0u, second.m_refs) << "released with the job once the loop ended";
    EXPECT_EQ(m_locksBefore + 1, _AtlModule.GetLockCount()) << "only the fixture's job is left";
}

// Runs a callback when a message posted to a message-only window is dispatched: a stand-in for
// a call that COM delivers while the apartment waits.
class DeliveredLater {
public:
    explicit DeliveredLater(std::function<void()> callback) : m_callback(std::move(callback))
    {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        ::RegisterClassW(&windowClass);
        m_window = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     windowClass.hInstance, nullptr);
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~DeliveredLater() { ::DestroyWindow(m_window); }
    bool Post() { return m_window && ::PostMessageW(m_window, WM_APP, 0, 0); }
    bool delivered = false;

private:
    static constexpr const wchar_t* kClassName = L"WelkoJobModelDeliveredLater";
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<DeliveredLater*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != WM_APP || !self || self->delivered)
            return ::DefWindowProcW(window, message, wParam, lParam);
        self->delivered = true;
        self->m_callback();
        return 0;
    }
    std::function<void()> m_callback;
    HWND m_window = nullptr;
};

// Another thread of the process: holds the download worker lock, so that a worker started
// meanwhile waits, and once told to go, calls into the job as a client would (its call is
// delivered only while the job's apartment waits), drops its own reference and lets the lock go.
struct ClientThread {
    HANDLE lockHeld;
    HANDLE go;
    DWORD cookie;  // the job's IDispatch in the Global Interface Table
    HRESULT call = E_FAIL;
};
DWORD WINAPI RunClientThread(void* parameter)
{
    auto* client = static_cast<ClientThread*>(parameter);
    Jobs::ScopedDownloadWorkerLock lock;
    ::SetEvent(client->lockHeld);
    if (::WaitForSingleObject(client->go, 10000) != WAIT_OBJECT_0) {
        Jobs::RevokeJobDispatch(client->cookie);
        return 1;
    }
    System::ScopedCoInitialize apartment(COINIT_MULTITHREADED);
    {
        ATL::CComPtr<IDispatch> job;
        client->call = Jobs::TakeJobDispatch(client->cookie, job, L"test: no job");
        if (SUCCEEDED(client->call)) client->call = Jobs::PutJobProperty(job, L"Progress", 5);
    }
    return 0;
}

// Cancel waits for the worker while delivering calls; every other reference to the job (the
// updater's, a client's, the worker's marshalled one) can go during that wait. The job must live
// until Cancel has finished with it: its JobStateChange(0) still reaches the sink from a live
// job. The worker is held at its lock until the wait has begun, so it sees the cancel first and
// never reaches BITS.
TEST_F(JobModel, CancelOutlivesTheReleasesDeliveredDuringItsWait)
{
    ATL::CComObject<CBitsDownloadJob>* job = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&job));
    job->AddRef();
    System::ScopedHandle lockHeld(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(lockHeld && go);
    ClientThread client = {lockHeld.Get(), go.Get(), 0};
    ASSERT_EQ(S_OK, Jobs::HandOverJobDispatch(job->GetUnknown(), &client.cookie));
    System::ScopedHandle clientThread(::CreateThread(nullptr, 0, RunClientThread, &client, 0, nullptr));
    ASSERT_TRUE(clientThread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(lockHeld.Get(), 10000));

    JobSink sink(S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, job->CProxy_IWelkoUpdaterJobEvents::Advise(&sink, &cookie));
    LONG locksAtTheCancelEvent = -1;
    sink.onInvoke = [&] {
        const auto& last = sink.events.back();
        if (last == std::make_pair(DISPID(2), 5L)) job->Release();  // the updater lets its job go
        if (last == std::make_pair(DISPID(1), long(JobState_None)))
            locksAtTheCancelEvent = _AtlModule.GetLockCount();
    };
    ASSERT_EQ(S_OK, job->Start());
    ::SetEvent(go.Get());
    EXPECT_EQ(S_OK, job->Cancel());  // the job may be gone when this returns
    EXPECT_EQ(WAIT_OBJECT_0, Jobs::WaitInApartment(clientThread.Get(), 15000));
    EXPECT_EQ(S_OK, client.call) << "the client's call did not reach the job";

    const std::vector<std::pair<DISPID, long>> expected = {{1, JobState_Running}, {2, 5}, {1, JobState_None}};
    EXPECT_EQ(expected, sink.events);
    EXPECT_EQ(m_locksBefore + 2, locksAtTheCancelEvent) << "the job was gone before Cancel fired";
    EXPECT_EQ(0u, sink.m_refs) << "the job let its sink go once Cancel returned";
    EXPECT_EQ(m_locksBefore + 1, _AtlModule.GetLockCount()) << "only the fixture's job is left";
}

// A download finished or failed may be started again: Start gives S_OK and fires a new
// JobState_Running. (The worker it starts is held and cancelled before it reaches BITS.)
TEST_F(JobModel, StartAfterFinishedOrFailedIsAcceptedAndRunsAgain)
{
    for (EnumJobState ended : {JobState_Finished, JobState_Error}) {
        System::ScopedHandle lockHeld(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        System::ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ClientThread client = {lockHeld.Get(), go.Get(), 0};
        ASSERT_EQ(S_OK, Jobs::HandOverJobDispatch(m_job->GetUnknown(), &client.cookie));
        System::ScopedHandle clientThread(::CreateThread(nullptr, 0, RunClientThread, &client, 0, nullptr));
        ASSERT_TRUE(clientThread);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(lockHeld.Get(), 10000));

        JobSink sink(S_OK);
        const DWORD cookie = Connect(sink);
        ASSERT_EQ(S_OK, m_job->put_State(ended));
        EXPECT_EQ(S_OK, m_job->Start()) << "after state " << ended;
        EnumJobState state = JobState_None;
        EXPECT_EQ(S_OK, m_job->get_State(&state));
        EXPECT_EQ(JobState_Running, state) << "after state " << ended;
        const std::vector<std::pair<DISPID, long>> started = {{1, ended}, {1, JobState_Running}};
        EXPECT_EQ(started, sink.events) << "after state " << ended;

        ::SetEvent(go.Get());
        EXPECT_EQ(S_OK, m_job->Cancel()) << "after state " << ended;
        EXPECT_EQ(WAIT_OBJECT_0, Jobs::WaitInApartment(clientThread.Get(), 15000));
        m_job->CProxy_IWelkoUpdaterJobEvents::Unadvise(cookie);
    }
}

// Jobs in Wine's BITS for the tests: a job that copies a local file, or one with no file.
class BitsJobs : public JobModel {
protected:
    void TearDown() override
    {
        for (const GUID& id : m_made) {
            ATL::CComPtr<IBackgroundCopyJob> job;
            if (Jobs::FindBitsJob(id, &job) == S_OK) job->Cancel();
        }
        DownloadJobRecord& record = DownloadJobRecord::Instance();
        record.SetJobId(GUID_NULL);
        record.SetFile(L"");
        record.SetError(S_OK);
        JobModel::TearDown();
    }
    // A new job; with a source, one file copied from it to target and resumed.
    ATL::CComPtr<IBackgroundCopyJob> MakeJob(const std::wstring& source = L"",
                                             const std::wstring& target = L"")
    {
        ATL::CComPtr<IBackgroundCopyManager> manager;
        ATL::CComPtr<IBackgroundCopyJob> job;
        EXPECT_EQ(S_OK, Jobs::CreateBitsManager(&manager));
        if (!manager) return job;
        GUID id = GUID_NULL;
        EXPECT_EQ(S_OK, manager->CreateJob(L"WelkoUpdate test", BG_JOB_TYPE_DOWNLOAD, &id, &job));
        if (!job) return job;
        m_made.push_back(id);
        if (!source.empty()) {
            EXPECT_EQ(S_OK, job->AddFile(source.c_str(), target.c_str()));
            EXPECT_EQ(S_OK, job->Resume());
        }
        return job;
    }
    // A job whose copy of a local file of 1000 bytes has been transferred, recorded as the
    // download; false when it did not get there within 20 s.
    bool MakeTransferredDownload(std::wstring& file)
    {
        const std::wstring source = m_scratch.File(L"installer.bin");
        {
            System::ScopedHandle out(
                ::CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            DWORD written = 0;
            const std::string bytes(1000, 'w');
            if (!out || !::WriteFile(out.Get(), bytes.data(), 1000, &written, nullptr)) return false;
        }
        file = m_scratch.File(L"WEL1.tmp");
        ATL::CComPtr<IBackgroundCopyJob> job = MakeJob(source, file);
        if (!job) return false;
        BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
        for (int i = 0; i < 200 && SUCCEEDED(job->GetState(&state)) && state != BG_JOB_STATE_TRANSFERRED; ++i)
            ::Sleep(100);
        if (state != BG_JOB_STATE_TRANSFERRED) {
            ADD_FAILURE() << "the BITS copy ended in state " << state;
            return false;
        }
        DownloadJobRecord::Instance().SetJobId(m_made.back());
        DownloadJobRecord::Instance().SetFile(file);
        return true;
    }
    TestSupport::ScratchFolder m_scratch;
    std::vector<GUID> m_made;
};

// The record names a job that BITS no longer has (BITS lost it, or it was ended and dropped
// elsewhere): no failure, no progress, and the recorded worker error decides the state.
TEST_F(BitsJobs, ARecordedJobThatBitsNoLongerKnows)
{
    struct Case {
        const char* name;
        HRESULT error;
        EnumJobState state;
    };
    const Case kCases[] = {
        {"no worker error", S_OK, JobState_None},
        {"a worker error", E_ACCESSDENIED, JobState_Error},
    };
    // Wine's BITS lists cancelled and acknowledged jobs for a while: an id it never made stands
    // for one it has forgotten.
    ATL::CComPtr<IBackgroundCopyJob> other = MakeJob();
    ASSERT_TRUE(other) << "BITS holds a job, just not the recorded one";
    GUID id = GUID_NULL;
    ASSERT_EQ(S_OK, ::CoCreateGuid(&id));
    for (const Case& c : kCases) {
        DownloadJobRecord::Instance().SetJobId(id);
        DownloadJobRecord::Instance().SetError(c.error);
        ATL::CComPtr<IBackgroundCopyJob> found;
        EXPECT_EQ(S_FALSE, Jobs::FindBitsJob(id, &found)) << c.name;
        EnumJobState state = JobState_Running;
        EXPECT_EQ(S_OK, m_job->ComputeState(&state)) << c.name;
        EXPECT_EQ(c.state, state) << c.name;
        long percent = -1;
        EXPECT_EQ(S_OK, m_job->ComputeProgress(&percent)) << c.name;
        EXPECT_EQ(0, percent) << c.name;
    }
}

// The success path of Complete: the transferred BITS job is acknowledged, its bytes land in the
// recorded file, and the record is cleared.
TEST_F(BitsJobs, CompleteInFinishedAcknowledgesTheTransferredJob)
{
    std::wstring file;
    ASSERT_TRUE(MakeTransferredDownload(file));
    const GUID id = m_made.back();
    ASSERT_EQ(S_OK, m_job->put_State(JobState_Finished));
    EXPECT_EQ(S_OK, m_job->Complete());
    EXPECT_EQ(1000u, TestSupport::ReadFileBytes(file).size()) << "the downloaded bytes are in the file";
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, DownloadJobRecord::Instance().GetJobId()));
    EXPECT_EQ(L"", DownloadJobRecord::Instance().GetFile());
    ATL::CComPtr<IBackgroundCopyJob> job;
    if (Jobs::FindBitsJob(id, &job) == S_OK) {
        BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
        EXPECT_EQ(S_OK, job->GetState(&state));
        EXPECT_EQ(BG_JOB_STATE_ACKNOWLEDGED, state) << "BITS may keep the job listed, acknowledged";
    }
}

// A sink that connects to an object made while the download already stood where it stands gets
// the percentage at the first poll but no state event: the object's state already is that one.
TEST_F(BitsJobs, ASinkConnectedLateGetsTheProgressButNoStateEvent)
{
    std::wstring file;
    ASSERT_TRUE(MakeTransferredDownload(file));
    ATL::CComObject<CBitsDownloadJob>* late = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&late));
    ATL::CComPtr<IUnknown> holder(late->GetUnknown());
    EnumJobState state = JobState_None;
    ASSERT_EQ(S_OK, late->get_State(&state));
    ASSERT_EQ(JobState_Finished, state) << "made from the record and BITS";

    JobSink sink(S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, late->Advise(&sink, &cookie)) << "the first sink starts the event thread";
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return !sink.events.empty(); }, 5000)) << "no event at all";
    // One more poll period and a margin: nothing else may come.
    TestSupport::PumpUntil([] { return false; }, 1500);
    const std::vector<std::pair<DISPID, long>> expected = {{2, 100}};
    EXPECT_EQ(expected, sink.events);
    EXPECT_EQ(S_OK, late->Unadvise(cookie));
    holder.Release();
    TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == m_locksBefore + 1; }, 5000);
}

// The object's own members set its state too: Start sets Running at once, before its event
// thread has polled. When the download ends elsewhere before that first poll (another object's
// Cancel clears the record), the poll finds what it found before it ever pushed, JobState_None,
// and must still bring the object there, or the object reads Running for good.
TEST_F(BitsJobs, APollCorrectsAStateTheObjectSetBeforeTheThreadSawIt)
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    record.SetJobId(GUID_NULL);
    record.SetError(S_OK);
    ATL::CComObject<CBitsDownloadJob>* job = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&job));
    ATL::CComPtr<IUnknown> holder(job->GetUnknown());
    JobSink sink(S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, job->Advise(&sink, &cookie)) << "the first sink starts the event thread";
    // What Start does to the state, without a worker: nothing recorded, nothing running.
    ASSERT_EQ(S_OK, job->put_State(JobState_Running));
    EXPECT_TRUE(TestSupport::PumpUntil(
        [&] {
            EnumJobState state = JobState_Running;
            return job->get_State(&state) == S_OK && state == JobState_None;
        },
        5000))
        << "the poll never brought the object back to JobState_None";
    const std::vector<std::pair<DISPID, long>> expected = {{1, JobState_Running}, {1, JobState_None}};
    EXPECT_EQ(expected, sink.events);
    EXPECT_EQ(S_OK, job->Unadvise(cookie));
    holder.Release();
    TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == m_locksBefore + 1; }, 5000);
}

// The updater's release of its job can arrive during the event that Start fires; Start goes on
// to hand the job to its worker and must find it alive. The recorded BITS job makes the worker
// fail at once ("job already exists") without reaching the network.
TEST_F(BitsJobs, StartOutlivesTheReleaseDeliveredDuringItsEvent)
{
    ATL::CComPtr<IBackgroundCopyJob> existing = MakeJob();
    ASSERT_TRUE(existing);
    DownloadJobRecord::Instance().SetJobId(m_made.back());
    ATL::CComObject<CBitsDownloadJob>* job = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&job));
    job->AddRef();
    ASSERT_EQ(S_OK, job->put_State(JobState_None));
    JobSink sink(S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, job->CProxy_IWelkoUpdaterJobEvents::Advise(&sink, &cookie));
    LONG locksInsideTheEvent = -1;
    sink.onInvoke = [&] {
        if (sink.events.size() != 1) return;
        job->Release();  // the updater's reference, the only one
        locksInsideTheEvent = _AtlModule.GetLockCount();
    };
    EXPECT_EQ(S_OK, job->Start());  // the job may be gone when the worker ends
    EXPECT_EQ(m_locksBefore + 2, locksInsideTheEvent) << "the job went inside its own Start";
    // The worker records its failure after it has let the job go.
    const auto failed = [] {
        return DownloadJobRecord::Instance().GetError() == static_cast<HRESULT>(0x80040202);
    };
    EXPECT_TRUE(TestSupport::PumpUntil(
        [&] { return failed() && _AtlModule.GetLockCount() == m_locksBefore + 1; }, 10000))
        << "the worker did not run to its failure, or the job outlived it";
    EXPECT_EQ(0u, sink.m_refs);
}

// Cancel schedules the recorded file for deletion at the next restart only when it lies straight
// inside the service's download folder; any other file the record names is left alone.
TEST_F(BitsJobs, CancelSchedulesOnlyItsOwnFileForDeletion)
{
    wchar_t tempPath[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, tempPath));
    std::wstring folder;
    ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(tempPath, folder));
    wchar_t inside[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempFileNameW(folder.c_str(), L"WEL", 0, inside));
    const std::wstring outside = m_scratch.File(L"WEL2.tmp");
    {
        System::ScopedHandle made(
            ::CreateFileW(outside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(made);
    }
    struct Case {
        const char* name;
        std::wstring file;
        bool scheduled;
    };
    const Case kCases[] = {
        {"the download folder's file", inside, true},
        {"a file elsewhere", outside, false},
        {"a file elsewhere through ..", folder + L"..\\" + outside.substr(std::wstring(tempPath).size()),
         false},
    };
    const wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
    for (const Case& c : kCases) {
        ATL::CComPtr<IBackgroundCopyJob> job = MakeJob();
        ASSERT_TRUE(job) << c.name;
        DownloadJobRecord::Instance().SetJobId(m_made.back());
        DownloadJobRecord::Instance().SetFile(c.file);
        ASSERT_EQ(S_OK, m_job->put_State(JobState_Running));
        EXPECT_EQ(S_OK, m_job->Cancel()) << c.name;
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, DownloadJobRecord::Instance().GetJobId())) << c.name;
        BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
        EXPECT_EQ(S_OK, job->GetState(&state));
        EXPECT_EQ(BG_JOB_STATE_CANCELLED, state) << c.name;

        std::wstring pending;
        System::ScopedRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, key.Receive()) ==
            ERROR_SUCCESS) {
            DWORD bytes = 0;
            ::RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &bytes);
            std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1);
            if (bytes && ::RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(text.data()), &bytes) == ERROR_SUCCESS)
                pending.assign(text.data(), bytes / sizeof(wchar_t));
        }
        const std::wstring named = c.scheduled ? c.file : outside;
        EXPECT_EQ(c.scheduled, pending.find(named) != std::wstring::npos)
            << c.name << ": " << TestSupport::Narrow(named);
        EXPECT_TRUE(TestSupport::FileExists(c.file)) << c.name << ": nothing is deleted before the restart";
    }
}

}  // namespace
