// The event thread's poll against Wine's real BITS: what it keeps between polls (the manager and
// the recorded job) must never change what a poll gives. Each answer is checked against BITS asked
// afresh (FindBitsJob, itself checked against the walk over every user's jobs), and so is the state
// and progress a client sees, while the job is cancelled or completed behind the poll's back, while
// the record moves to another job, and when BITS loses its jobs with a new BITS host (the BITS service
// stopped through the service control manager; Wine keeps BITS jobs in memory only, so the new host knows
// none of them).
//
// Jobs copy a local file (Wine's BITS takes a path as the remote name) or have no file at all;
// nothing reaches the network, and no job is cancelled while it transfers.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/BitsDownloadJob.h"
#include "jobs/BitsManager.h"
#include "jobs/BitsQueries.h"
#include "jobs/DownloadJobRecord.h"
#include "platform/atl/CComObject.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/FixedIds.h"
#include "support/JobTestSupport.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace {

// The job objects save the record as they go: the suite's values are put back after it.
::testing::Environment* const g_record = TestSupport::ClearDownloadRecordForTheRun();

// The pure walk over every user's jobs, with a manager of its own: what FindBitsJob gave before it
// asked by the id first.
HRESULT WalkForJob(const GUID& id, GUID* found)
{
    *found = GUID_NULL;
    ATL::CComPtr<IBackgroundCopyManager> manager;
    RETURN_IF_FAILED(Jobs::CreateBitsManager(&manager));
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    RETURN_IF_FAILED(manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs));
    ATL::CComPtr<IBackgroundCopyJob> job;
    HRESULT hr = Jobs::FindBitsJob(jobs, id, &job);
    if (hr == S_OK) hr = job->GetId(found);
    return hr;
}

// A sink of the job's events that tells what the client would see: the last state and the last
// percentage fired.
class ClientView : public TestSupport::RecordingSink {
public:
    explicit ClientView(EnumJobState initial)
        : RecordingSink(DIID__IWelkoUpdaterJobEvents), m_initial(initial)
    {
    }
    EnumJobState State() const { return static_cast<EnumJobState>(Last(1, m_initial)); }
    long Progress() const { return Last(2, 0); }

private:
    long Last(DISPID dispid, long none) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == dispid) return it->second;
        return none;
    }
    const EnumJobState m_initial;
};

class Poll : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        TestSupport::ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        m_locksBefore = _AtlModule.GetLockCount();
        ASSERT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&m_job));
        m_job->AddRef();
    }
    void TearDown() override
    {
        for (const GUID& id : m_made) {
            ATL::CComPtr<IBackgroundCopyJob> job;
            if (Jobs::FindBitsJob(id, &job) == S_OK) {
                BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
                // A transferring job is left to end: cancelling it breaks Wine's BITS host.
                if (SUCCEEDED(job->GetState(&state)) && state != BG_JOB_STATE_TRANSFERRING) job->Cancel();
            }
        }
        DownloadJobRecord& record = DownloadJobRecord::Instance();
        record.SetJobId(GUID_NULL);
        record.SetFile(L"");
        record.SetError(S_OK);
        m_job->Release();
        TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == m_locksBefore; }, 5000);
        EXPECT_EQ(m_locksBefore, _AtlModule.GetLockCount()) << "the job never went away";
        TestSupport::ApartmentTest::TearDown();
    }

    // A new job with no file: it stays suspended (JobState_Running) and may be cancelled.
    GUID MakeIdleJob()
    {
        ATL::CComPtr<IBackgroundCopyManager> manager;
        ATL::CComPtr<IBackgroundCopyJob> job;
        GUID id = GUID_NULL;
        EXPECT_EQ(S_OK, Jobs::CreateBitsManager(&manager));
        if (manager) {
            EXPECT_EQ(S_OK, manager->CreateJob(L"WelkoUpdate test", BG_JOB_TYPE_DOWNLOAD, &id, &job));
        }
        if (job) m_made.push_back(id);
        return id;
    }
    // A new job that has copied a local file of 1000 bytes (BG_JOB_STATE_TRANSFERRED); GUID_NULL
    // when it did not get there within 20 s.
    GUID MakeTransferredJob()
    {
        const std::wstring source = m_scratch.File(L"installer" + std::to_wstring(m_made.size()) + L".bin");
        {
            System::ScopedHandle out(
                ::CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            DWORD written = 0;
            const std::string bytes(1000, 'w');
            if (!out || !::WriteFile(out.Get(), bytes.data(), 1000, &written, nullptr)) return GUID_NULL;
        }
        const GUID id = MakeIdleJob();
        ATL::CComPtr<IBackgroundCopyJob> job;
        if (Jobs::FindBitsJob(id, &job) != S_OK) return GUID_NULL;
        const std::wstring target = m_scratch.File(L"WEL" + std::to_wstring(m_made.size()) + L".tmp");
        EXPECT_EQ(S_OK, job->AddFile(source.c_str(), target.c_str()));
        EXPECT_EQ(S_OK, job->Resume());
        BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
        for (int i = 0; i < 200 && SUCCEEDED(job->GetState(&state)) && state != BG_JOB_STATE_TRANSFERRED; ++i)
            ::Sleep(100);
        EXPECT_EQ(BG_JOB_STATE_TRANSFERRED, state) << "the BITS copy did not end";
        return state == BG_JOB_STATE_TRANSFERRED ? id : GUID_NULL;
    }
    static HRESULT EndJob(const GUID& id, HRESULT (STDMETHODCALLTYPE IBackgroundCopyJob::*end)())
    {
        ATL::CComPtr<IBackgroundCopyJob> job;
        const HRESULT hr = Jobs::FindBitsJob(id, &job);
        if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;
        return (job.p->*end)();
    }

    TestSupport::ScratchFolder m_scratch;
    std::vector<GUID> m_made;
    LONG m_locksBefore = 0;
    ATL::CComObject<CBitsDownloadJob>* m_job = nullptr;
};

std::string Text(const GUID& id)
{
    wchar_t text[40] = {};
    ::StringFromGUID2(id, text, 40);
    return TestSupport::Narrow(text);
}

// FindBitsJob asks for the job by its id before it walks: whatever the job's state, and for an id
// BITS never made, it gives what the walk over every user's jobs gives. Wine has one user, so what
// GetJob answers for another owner's job cannot be shown here; any answer but the job sends
// FindBitsJob to the walk.
TEST_F(Poll, FindingByTheIdGivesWhatTheWalkGives)
{
    const GUID idle = MakeIdleJob();
    const GUID transferred = MakeTransferredJob();
    const GUID cancelled = MakeIdleJob();
    ASSERT_EQ(S_OK, EndJob(cancelled, &IBackgroundCopyJob::Cancel));
    const GUID acknowledged = MakeTransferredJob();
    ASSERT_EQ(S_OK, EndJob(acknowledged, &IBackgroundCopyJob::Complete));
    GUID unknown = GUID_NULL;
    ASSERT_EQ(S_OK, ::CoCreateGuid(&unknown));
    struct Case {
        const char* name;
        GUID id;
    };
    const Case kCases[] = {
        {"a suspended job", idle},          {"a transferred job", transferred},
        {"a cancelled job", cancelled},     {"an acknowledged job", acknowledged},
        {"an id BITS never made", unknown},
    };
    for (const Case& c : kCases) {
        GUID walked = GUID_NULL;
        const HRESULT walk = WalkForJob(c.id, &walked);
        ATL::CComPtr<IBackgroundCopyJob> job;
        HRESULT hr = Jobs::FindBitsJob(c.id, &job);
        GUID found = GUID_NULL;
        if (hr == S_OK) hr = job->GetId(&found);
        EXPECT_EQ(walk, hr) << c.name;
        EXPECT_EQ(Text(walked), Text(found)) << c.name;
    }
    GUID none = GUID_NULL;
    EXPECT_EQ(S_OK, WalkForJob(idle, &none)) << "the suspended job is there to be found";
    EXPECT_EQ(S_FALSE, WalkForJob(unknown, &none)) << "BITS never made this one";
}

// What the event thread computes through what it keeps, against BITS asked afresh at the same
// moment, for a poll that has already found the recorded job once and then meets a change.
TEST_F(Poll, WhatIsKeptGivesWhatTheWalkGives)
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    const GUID idle = MakeIdleJob();
    const GUID transferred = MakeTransferredJob();
    const GUID other = MakeTransferredJob();
    const GUID toCancel = MakeIdleJob();
    const GUID toComplete = MakeTransferredJob();
    const GUID toLose = MakeIdleJob();
    GUID unknown = GUID_NULL;
    ASSERT_EQ(S_OK, ::CoCreateGuid(&unknown));
    struct Case {
        const char* name;
        GUID recorded;
        std::function<void()> change;  // behind the poll's back, after its first look
        EnumJobState state;
        long progress;
        bool askedAfresh;
    };
    const Case kCases[] = {
        {"a suspended job left alone", idle, [] {}, JobState_Running, 0, false},
        {"a transferred job left alone", transferred, [] {}, JobState_Finished, 100, false},
        {"cancelled behind its back", toCancel, [&] { EndJob(toCancel, &IBackgroundCopyJob::Cancel); },
         JobState_None, 0, true},
        // Wine lists an acknowledged job for a while: the walk still finds it.
        {"completed behind its back", toComplete, [&] { EndJob(toComplete, &IBackgroundCopyJob::Complete); },
         JobState_Finished, 100, true},
        {"the record changes to another job", idle, [&] { record.SetJobId(other); }, JobState_Finished, 100,
         true},
        {"the record changes to an id BITS never made", transferred,
         [&] {
             record.SetJobId(unknown);
             record.SetError(E_ACCESSDENIED);
         },
         JobState_Error, 0, true},
        {"the record is cleared", transferred, [&] { record.SetJobId(GUID_NULL); }, JobState_None, 0, false},
        {"BITS loses the job to a new host", toLose,
         [&] {
             record.SetError(E_ACCESSDENIED);
             EXPECT_TRUE(TestSupport::RestartBitsHost()) << "BITS did not stop within 20 s";
         },
         JobState_Error, 0, true},
    };
    for (const Case& c : kCases) {
        record.SetJobId(c.recorded);
        record.SetError(S_OK);
        Jobs::BitsJobWatch watch;
        EnumJobState state = JobState_None;
        long percent = -1;
        ASSERT_EQ(S_OK, m_job->ComputeState(&state, watch)) << c.name;
        ASSERT_EQ(S_OK, m_job->ComputeProgress(&percent, watch)) << c.name;
        ASSERT_EQ(1u, watch.FreshLooks())
            << c.name << ": the first poll asks BITS once, the second question is kept";
        c.change();
        EXPECT_EQ(S_OK, m_job->ComputeState(&state, watch)) << c.name;
        EXPECT_EQ(S_OK, m_job->ComputeProgress(&percent, watch)) << c.name;
        EXPECT_EQ(c.state, state) << c.name;
        EXPECT_EQ(c.progress, percent) << c.name;
        EXPECT_EQ(c.askedAfresh, watch.FreshLooks() > 1) << c.name;
        EnumJobState walked = static_cast<EnumJobState>(-1);
        long walkedPercent = -1;
        EXPECT_EQ(S_OK, m_job->ComputeState(&walked)) << c.name;
        EXPECT_EQ(S_OK, m_job->ComputeProgress(&walkedPercent)) << c.name;
        EXPECT_EQ(walked, state) << c.name << ": BITS asked afresh";
        EXPECT_EQ(walkedPercent, percent) << c.name << ": BITS asked afresh";
    }
}

// What a thread keeps between the constructions of its download jobs (as the service's thread
// does while its class objects are registered): each construction's state is what BITS asked afresh
// gives, while the job stays, after it was cancelled behind its back and after the record moved to
// another job; the manager is made once, outlives every job object, and the first construction
// finds the job already looked for when the watch was made.
TEST_F(Poll, ConstructionsOnAThreadThatKeepsAWatchStateWhatBitsAskedAfreshGives)
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    const GUID transferred = MakeTransferredJob();
    const GUID idle = MakeIdleJob();
    record.SetJobId(transferred);
    record.SetError(S_OK);
    // The state a job made now would have, with BITS asked afresh.
    auto fresh = [this] {
        Jobs::BitsJobWatch once;
        EnumJobState state = static_cast<EnumJobState>(-1);
        EXPECT_EQ(S_OK, m_job->ComputeState(&state, once));
        return state;
    };
    auto constructed = [] {
        ATL::CComObject<CBitsDownloadJob>* job = nullptr;
        EXPECT_EQ(S_OK, ATL::CComObject<CBitsDownloadJob>::CreateInstance(&job));
        ATL::CComPtr<IWelkoUpdaterJob> holder(job);
        EnumJobState state = static_cast<EnumJobState>(-1);
        if (job) EXPECT_EQ(S_OK, job->get_State(&state));
        return state;
    };
    ASSERT_EQ(nullptr, Jobs::ApartmentBitsWatch::ForThisThread());
    Jobs::SharedBitsManager& shared = Jobs::SharedBitsManager::Instance();
    {
        const Jobs::ApartmentBitsWatch keep;
        Jobs::BitsJobWatch* kept = Jobs::ApartmentBitsWatch::ForThisThread();
        ASSERT_NE(nullptr, kept);
        EXPECT_EQ(1u, kept->FreshLooks()) << "the recorded job is looked for as the watch is made";
        const unsigned made = shared.Made();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(JobState_Finished, constructed());
            EXPECT_EQ(fresh(), constructed());
        }
        EXPECT_EQ(1u, kept->FreshLooks()) << "the job found is kept between constructions";
        EXPECT_EQ(made, shared.Made()) << "no job object lives between them, and the manager stays";

        // Wine answers BG_S_UNABLE_TO_DELETE_FILES for the copied file: a success.
        ASSERT_TRUE(SUCCEEDED(EndJob(transferred, &IBackgroundCopyJob::Cancel)));
        EXPECT_EQ(JobState_None, fresh());
        EXPECT_EQ(fresh(), constructed()) << "cancelled behind its back";
        EXPECT_EQ(2u, kept->FreshLooks()) << "a cancelled job is looked for afresh";

        record.SetJobId(idle);
        EXPECT_EQ(JobState_Running, constructed()) << "the record moved to another job";
        EXPECT_EQ(fresh(), constructed());
        EXPECT_EQ(made, shared.Made());

        // The job a Complete or a Cancel ends is the one FindBitsJob finds, kept or looked for.
        GUID unknown = GUID_NULL;
        ASSERT_EQ(S_OK, ::CoCreateGuid(&unknown));
        const unsigned looks = kept->FreshLooks();
        for (const GUID& id : {idle, transferred, unknown, GUID_NULL}) {
            ATL::CComPtr<IBackgroundCopyJob> viaWatch;
            ATL::CComPtr<IBackgroundCopyJob> viaFind;
            const HRESULT watchResult = kept->FindJob(id, &viaWatch);
            const HRESULT findResult = Jobs::FindBitsJob(id, &viaFind);
            EXPECT_EQ(findResult, watchResult)
                << Text(id) << " idle " << Text(idle) << " transferred " << Text(transferred);
            GUID watchId = GUID_NULL;
            GUID findId = GUID_NULL;
            if (viaWatch) viaWatch->GetId(&watchId);
            if (viaFind) viaFind->GetId(&findId);
            EXPECT_EQ(Text(findId), Text(watchId));
        }
        EXPECT_EQ(looks + 2, kept->FreshLooks()) << "the kept job answered; the others were looked for";
    }
    EXPECT_EQ(nullptr, Jobs::ApartmentBitsWatch::ForThisThread()) << "the thread keeps nothing after it";
}

// However long the recorded job stays as it is, BITS is asked afresh once in a while: the first
// question finds the job, the next kAnswersBetweenLooks are answered by the kept job, and the one
// after them asks BITS again.
TEST_F(Poll, AKeptJobIsLookedForAgainOnceInAWhile)
{
    DownloadJobRecord::Instance().SetJobId(MakeTransferredJob());
    Jobs::BitsJobWatch watch;
    const unsigned kept = Jobs::BitsJobWatch::kAnswersBetweenLooks;
    for (unsigned question = 0; question <= kept + 1; ++question) {
        // A poll's two questions in turn.
        if (question % 2 == 0) {
            EnumJobState state = JobState_None;
            ASSERT_EQ(S_OK, m_job->ComputeState(&state, watch));
            ASSERT_EQ(JobState_Finished, state) << "question " << question;
        } else {
            long percent = 0;
            ASSERT_EQ(S_OK, m_job->ComputeProgress(&percent, watch));
            ASSERT_EQ(100, percent) << "question " << question;
        }
        ASSERT_EQ(question <= kept ? 1u : 2u, watch.FreshLooks()) << "after question " << question;
    }
}

// The client's view through the real event thread, one situation after the other: the record
// names a job, moves to another, the job is cancelled behind the poll's back, and the record is
// cleared. The client sees each state and percentage within two poll periods.
TEST_F(Poll, TheClientSeesWhatTheWalkGives)
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    const GUID idle = MakeIdleJob();
    const GUID transferred = MakeTransferredJob();
    const GUID toCancel = MakeTransferredJob();
    const GUID toComplete = MakeTransferredJob();
    const GUID later = MakeIdleJob();
    struct Case {
        const char* name;
        std::function<void()> change;
        EnumJobState state;
        long progress;
    };
    const Case kCases[] = {
        {"the record names a suspended job", [&] { record.SetJobId(idle); }, JobState_Running, 0},
        {"the record moves to a transferred job", [&] { record.SetJobId(transferred); }, JobState_Finished,
         100},
        {"the record moves to an idle job with an error recorded",
         [&] {
             record.SetJobId(later);
             record.SetError(E_ACCESSDENIED);
         },
         JobState_Running, 0},
        {"the record moves to a job that is then cancelled behind the poll's back",
         [&] {
             record.SetJobId(toCancel);
             record.SetError(S_OK);
         },
         JobState_Finished, 100},
        {"... cancelled", [&] { EndJob(toCancel, &IBackgroundCopyJob::Cancel); }, JobState_None, 0},
        {"the record moves to a job that is then completed behind the poll's back",
         [&] { record.SetJobId(toComplete); }, JobState_Finished, 100},
        {"... completed, then the record cleared",
         [&] {
             EndJob(toComplete, &IBackgroundCopyJob::Complete);
             record.SetJobId(GUID_NULL);
         },
         JobState_None, 0},
    };
    EnumJobState initial = JobState_Error;
    ASSERT_EQ(S_OK, m_job->get_State(&initial));
    ClientView client(initial);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, m_job->Advise(&client, &cookie)) << "the first sink starts the event thread";
    for (const Case& c : kCases) {
        c.change();
        EXPECT_TRUE(TestSupport::PumpUntil(
            [&] { return client.State() == c.state && client.Progress() == c.progress; }, 2500))
            << c.name << ": the client sees state " << client.State() << ", progress " << client.Progress();
        EnumJobState walked = static_cast<EnumJobState>(-1);
        long walkedPercent = -1;
        EXPECT_EQ(S_OK, m_job->ComputeState(&walked)) << c.name;
        EXPECT_EQ(S_OK, m_job->ComputeProgress(&walkedPercent)) << c.name;
        EXPECT_EQ(c.state, walked) << c.name << ": BITS asked afresh";
        EXPECT_EQ(c.progress, walkedPercent) << c.name << ": BITS asked afresh";
    }
    const size_t events = client.events.size();
    TestSupport::PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(events, client.events.size()) << "nothing more once the record is cleared";
    EXPECT_EQ(S_OK, m_job->Unadvise(cookie));
}

}  // namespace

namespace {

// Complete in JobState_Finished, against what BITS knows of the recorded job. A job BITS no longer
// knows is no failure and leaves the record as it was; a job it completes clears the whole record,
// a worker failure recorded meanwhile (a second Start that found the job) included, so that the
// taken download does not read as failed.
TEST_F(Poll, CompleteOfAFinishedDownload)
{
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    const HRESULT kJobExisted = static_cast<HRESULT>(0x80040202);
    const std::wstring kFile = L"C:\\windows\\temp\\WelkoUpdate\\WEL1A.tmp";
    GUID unknown = GUID_NULL;
    ASSERT_EQ(S_OK, ::CoCreateGuid(&unknown));
    struct Case {
        const char* name;
        GUID recorded;
        HRESULT error;
        bool cleared;
    };
    const Case kCases[] = {
        {"BITS no longer knows the job", unknown, S_OK, false},
        {"BITS no longer knows the job, a worker failure recorded", unknown, kJobExisted, false},
        {"a transferred job", MakeTransferredJob(), S_OK, true},
        {"a transferred job, a worker failure recorded", MakeTransferredJob(), kJobExisted, true},
    };
    const std::wstring kKey = L"Software\\Welko\\Updater";
    for (const Case& c : kCases) {
        ASSERT_FALSE(IsEqualGUID(GUID_NULL, c.recorded)) << c.name;
        record.SetJobId(c.recorded);
        record.SetFile(kFile);
        record.SetError(c.error);
        ASSERT_EQ(S_OK, record.Save()) << c.name;
        ASSERT_EQ(S_OK, m_job->put_State(JobState_Finished)) << c.name;
        EXPECT_EQ(S_OK, m_job->Complete()) << c.name;
        const std::wstring id = c.cleared ? TestIds::kNoJobIdText : TestSupport::Widen(Text(c.recorded));
        EXPECT_EQ(id, TestSupport::Widen(Text(record.GetJobId()))) << c.name;
        EXPECT_EQ(c.cleared ? L"" : kFile, record.GetFile()) << c.name;
        EXPECT_EQ(c.cleared ? S_OK : c.error, record.GetError()) << c.name;
        EXPECT_EQ(id,
                  TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, kKey, L"BitsJobId").value_or(L"(missing)"))
            << c.name;
        EXPECT_EQ(c.cleared ? L"" : kFile,
                  TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, kKey, L"BitsJobFile").value_or(L"(missing)"))
            << c.name;
        EXPECT_EQ(static_cast<DWORD>(c.cleared ? S_OK : c.error),
                  TestSupport::ReadRegDword(HKEY_LOCAL_MACHINE, kKey, L"BitsJobError").value_or(0xFFFFFFFF))
            << c.name;
    }
}

}  // namespace
