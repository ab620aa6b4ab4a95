#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "jobs/BitsQueries.h"
#include "support/FixedIds.h"

namespace {

TEST(BitsQueries, StateMapping)
{
    struct Case {
        int bits;
        EnumJobState expected;
    };
    const Case kCases[] = {
        {BG_JOB_STATE_QUEUED, JobState_Running},
        {BG_JOB_STATE_CONNECTING, JobState_Running},
        {BG_JOB_STATE_TRANSFERRING, JobState_Running},
        {BG_JOB_STATE_SUSPENDED, JobState_Running},
        {BG_JOB_STATE_ERROR, JobState_Error},
        {BG_JOB_STATE_TRANSIENT_ERROR, JobState_Running},
        {BG_JOB_STATE_TRANSFERRED, JobState_Finished},
        {BG_JOB_STATE_ACKNOWLEDGED, JobState_Finished},
        {BG_JOB_STATE_CANCELLED, JobState_None},
        {9, JobState_None},
        {1000, JobState_None},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.expected, Jobs::MapBitsJobState(static_cast<BG_JOB_STATE>(c.bits)))
            << "BITS state " << c.bits;
}

TEST(BitsQueries, ProgressArithmetic)
{
    struct Case {
        UINT64 transferred, total;
        long expected;
    };
    const Case kCases[] = {
        {29, 100, 28},  // 0.29 * 100.0 is 28.999... in double precision: the quotient comes first
        {0, 100, 0},
        {100, 100, 100},
        {1, 3, 33},
        {50, 0, 0},                 // nothing to divide by
        {BG_SIZE_UNKNOWN, 100, 0},  // counts not known yet
        {10, BG_SIZE_UNKNOWN, 0},
        {0x300000000ULL, 0x400000000ULL, 75},  // counts past 32 bits
        {0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFEULL, 100},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.expected, Jobs::ComputeProgressPercent(c.transferred, c.total))
            << c.transferred << " of " << c.total;
}

// A BITS job that answers only its id; everything else is E_NOTIMPL.
class FakeJob : public IBackgroundCopyJob {
public:
    explicit FakeJob(const GUID& id) : m_id(id) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IBackgroundCopyJob))
            return E_NOINTERFACE;
        *ppv = static_cast<IBackgroundCopyJob*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }  // owned by the test
    STDMETHOD(GetId)(GUID* id) override
    {
        *id = m_id;
        return S_OK;
    }
    STDMETHOD(AddFileSet)(ULONG, BG_FILE_INFO*) override { return E_NOTIMPL; }
    STDMETHOD(AddFile)(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHOD(EnumFiles)(IEnumBackgroundCopyFiles**) override { return E_NOTIMPL; }
    STDMETHOD(Suspend)() override { return E_NOTIMPL; }
    STDMETHOD(Resume)() override { return E_NOTIMPL; }
    STDMETHOD(Cancel)() override { return E_NOTIMPL; }
    STDMETHOD(Complete)() override { return E_NOTIMPL; }
    STDMETHOD(GetType)(BG_JOB_TYPE*) override { return E_NOTIMPL; }
    STDMETHOD(GetProgress)(BG_JOB_PROGRESS*) override { return E_NOTIMPL; }
    STDMETHOD(GetTimes)(BG_JOB_TIMES*) override { return E_NOTIMPL; }
    STDMETHOD(GetState)(BG_JOB_STATE*) override { return E_NOTIMPL; }
    STDMETHOD(GetError)(IBackgroundCopyError**) override { return E_NOTIMPL; }
    STDMETHOD(GetOwner)(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHOD(SetDisplayName)(LPCWSTR) override { return E_NOTIMPL; }
    STDMETHOD(GetDisplayName)(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHOD(SetDescription)(LPCWSTR) override { return E_NOTIMPL; }
    STDMETHOD(GetDescription)(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHOD(SetPriority)(BG_JOB_PRIORITY) override { return E_NOTIMPL; }
    STDMETHOD(GetPriority)(BG_JOB_PRIORITY*) override { return E_NOTIMPL; }
    STDMETHOD(SetNotifyFlags)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetNotifyFlags)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetNotifyInterface)(IUnknown*) override { return E_NOTIMPL; }
    STDMETHOD(GetNotifyInterface)(IUnknown**) override { return E_NOTIMPL; }
    STDMETHOD(SetMinimumRetryDelay)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetMinimumRetryDelay)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetNoProgressTimeout)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetNoProgressTimeout)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetErrorCount)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetProxySettings)(BG_JOB_PROXY_USAGE, const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    STDMETHOD(GetProxySettings)(BG_JOB_PROXY_USAGE*, LPWSTR*, LPWSTR*) override { return E_NOTIMPL; }
    STDMETHOD(TakeOwnership)() override { return E_NOTIMPL; }
    ULONG m_refs = 0;

private:
    GUID m_id;
};

// The jobs of the machine, in order.
class FakeJobs : public IEnumBackgroundCopyJobs {
public:
    explicit FakeJobs(std::vector<FakeJob*> jobs) : m_jobs(std::move(jobs)) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumBackgroundCopyJobs))
            return E_NOINTERFACE;
        *ppv = static_cast<IEnumBackgroundCopyJobs*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(Next)(ULONG count, IBackgroundCopyJob** jobs, ULONG* fetched) override
    {
        if (fetched) *fetched = 0;
        if (count != 1) return E_INVALIDARG;
        if (m_next >= m_jobs.size()) {
            *jobs = nullptr;
            return S_FALSE;
        }
        *jobs = m_jobs[m_next++];
        (*jobs)->AddRef();
        if (fetched) *fetched = 1;
        return S_OK;
    }
    STDMETHOD(Skip)(ULONG) override { return E_NOTIMPL; }
    STDMETHOD(Reset)() override { return E_NOTIMPL; }
    STDMETHOD(Clone)(IEnumBackgroundCopyJobs**) override { return E_NOTIMPL; }
    STDMETHOD(GetCount)(ULONG* count) override
    {
        *count = static_cast<ULONG>(m_jobs.size());
        return S_OK;
    }

private:
    std::vector<FakeJob*> m_jobs;
    size_t m_next = 0;
};

// The sample job id and ids that agree with it in the first field and differ in a later one.
const GUID kId = TestIds::kSampleJobId;
GUID Varied(int field)
{
    GUID id = kId;
    if (field == 2) id.Data2 ^= 1;
    if (field == 3) id.Data3 ^= 1;
    if (field >= 4) id.Data4[field - 4] ^= 1;
    return id;
}

// A machine with several BITS jobs: the recorded one is found by its whole id, not by a part.
TEST(BitsQueries, TheRecordedJobIsFoundByItsWholeId)
{
    struct Case {
        const char* name;
        std::vector<GUID> jobs;
        int wanted;  // index into jobs of the one sought; -1 seeks kId, which none has
        int found;   // index of the job FindBitsJob gives, -1 for none
    };
    const Case kCases[] = {
        {"the second differs in the second field", {kId, Varied(2)}, 1, 1},
        {"the second differs in the third field", {kId, Varied(3)}, 1, 1},
        {"the second differs in the first byte of the last field", {kId, Varied(4)}, 1, 1},
        {"the second differs in the last byte", {kId, Varied(11)}, 1, 1},
        {"the first of two that differ in the last byte", {Varied(11), kId}, 1, 1},
        {"the middle of three", {Varied(2), Varied(7), Varied(11)}, 1, 1},
        {"none has the whole id", {Varied(2), Varied(5), Varied(11)}, -1, -1},
    };
    for (const Case& c : kCases) {
        std::vector<FakeJob> jobs;
        for (const GUID& id : c.jobs) jobs.emplace_back(id);
        std::vector<FakeJob*> pointers;
        for (FakeJob& job : jobs) pointers.push_back(&job);
        FakeJobs machine(pointers);
        const GUID wanted = c.wanted < 0 ? kId : c.jobs[c.wanted];
        IBackgroundCopyJob* found = reinterpret_cast<IBackgroundCopyJob*>(1);
        const HRESULT hr = Jobs::FindBitsJob(&machine, wanted, &found);
        if (c.found < 0) {
            EXPECT_EQ(S_FALSE, hr) << c.name;
            EXPECT_EQ(nullptr, found) << c.name;
        } else {
            EXPECT_EQ(S_OK, hr) << c.name;
            EXPECT_EQ(static_cast<IBackgroundCopyJob*>(&jobs[c.found]), found) << c.name;
            if (hr == S_OK && found) found->Release();
        }
        for (size_t i = 0; i < jobs.size(); ++i)
            EXPECT_EQ(0u, jobs[i].m_refs) << c.name << ": job " << i << " was let go";
    }
}

// A job that answers a state; it stands for a job of which BITS has let go while the pointer that
// a poll keeps still answers.
class StatefulJob : public FakeJob {
public:
    StatefulJob(const GUID& id, BG_JOB_STATE state) : FakeJob(id), m_state(state) {}
    STDMETHOD(GetState)(BG_JOB_STATE* state) override
    {
        *state = m_state;
        return S_OK;
    }
    BG_JOB_STATE m_state;
};

// A BITS whose list the test decides: GetJob and EnumJobs see only the listed jobs.
class FakeManager : public IBackgroundCopyManager {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IBackgroundCopyManager))
            return E_NOINTERFACE;
        *ppv = static_cast<IBackgroundCopyManager*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }  // owned by the test
    STDMETHOD(CreateJob)(LPCWSTR, BG_JOB_TYPE, GUID*, IBackgroundCopyJob**) override { return E_NOTIMPL; }
    STDMETHOD(GetJob)(REFGUID id, IBackgroundCopyJob** job) override
    {
        *job = nullptr;
        for (FakeJob* listed : listed) {
            GUID listedId = GUID_NULL;
            listed->GetId(&listedId);
            if (IsEqualGUID(listedId, id)) {
                *job = listed;
                listed->AddRef();
                return S_OK;
            }
        }
        return BG_E_NOT_FOUND;
    }
    STDMETHOD(EnumJobs)(DWORD, IEnumBackgroundCopyJobs** jobs) override
    {
        m_enumerations.push_back(std::make_unique<FakeJobs>(listed));
        *jobs = m_enumerations.back().get();
        return S_OK;
    }
    STDMETHOD(GetErrorDescription)(HRESULT, DWORD, LPWSTR*) override { return E_NOTIMPL; }
    std::vector<FakeJob*> listed;
    ULONG m_refs = 0;

private:
    std::vector<std::unique_ptr<FakeJobs>> m_enumerations;
};

// What Wine cannot show: its BITS keeps answering for a job it has dropped from its list only
// with the state the job ended in, and lists cancelled and acknowledged jobs for a while, so a
// kept job never answers for a job the walk no longer meets. Here BITS lets go of the job while
// the poll keeps it: what the poll gives is still what the walk gives, at once when the kept job
// reports an end, and within the safeguard's answers when it goes on reporting a live state.
TEST(BitsQueries, AJobThatBitsDroppedIsNotAnsweredForByTheKeptPointer)
{
    struct Case {
        const char* name;
        BG_JOB_STATE answered;  // what the kept job answers after BITS has dropped it
        unsigned keptAnswers;   // how many answers the kept job may still give
    };
    const Case kCases[] = {
        {"acknowledged", BG_JOB_STATE_ACKNOWLEDGED, 0},
        {"cancelled", BG_JOB_STATE_CANCELLED, 0},
        {"a state beyond the known ones", static_cast<BG_JOB_STATE>(9), 0},
        {"still transferred", BG_JOB_STATE_TRANSFERRED, Jobs::BitsJobWatch::kAnswersBetweenLooks},
        {"still queued", BG_JOB_STATE_QUEUED, Jobs::BitsJobWatch::kAnswersBetweenLooks},
    };
    for (const Case& c : kCases) {
        FakeManager bits;
        StatefulJob job(kId, BG_JOB_STATE_TRANSFERRED);
        FakeJob other(Varied(11));
        bits.listed = {&other, &job};
        {
            Jobs::BitsJobWatch watch(&bits);
            bool found = false;
            BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
            long percent = 0;
            ASSERT_EQ(S_OK, watch.QueryState(kId, &found, &state)) << c.name;
            ASSERT_TRUE(found) << c.name;
            ASSERT_EQ(BG_JOB_STATE_TRANSFERRED, state) << c.name;
            ASSERT_EQ(S_OK, watch.QueryProgress(kId, &percent)) << c.name;
            ASSERT_EQ(100, percent) << c.name << ": kept";

            bits.listed = {&other};
            job.m_state = c.answered;
            unsigned answers = 0;
            for (;;) {
                ASSERT_EQ(S_OK, watch.QueryState(kId, &found, &state)) << c.name;
                if (!found) break;
                ASSERT_EQ(c.answered, state) << c.name;
                ASSERT_LT(answers++, c.keptAnswers) << c.name << ": the kept job answered for too long";
                ASSERT_EQ(S_OK, watch.QueryProgress(kId, &percent)) << c.name;
                ASSERT_LT(answers++, c.keptAnswers) << c.name << ": the kept job answered for too long";
            }
            EXPECT_EQ(S_OK, watch.QueryProgress(kId, &percent)) << c.name;
            EXPECT_EQ(0, percent) << c.name << ": no job, no progress";
            EXPECT_TRUE(c.keptAnswers == 0 || answers >= c.keptAnswers - 1)
                << c.name << ": let go after " << answers << " answers";
        }
        EXPECT_EQ(0u, job.m_refs) << c.name << ": the kept job was let go";
        EXPECT_EQ(0u, bits.m_refs) << c.name << ": the manager was let go";
    }
}

TEST(BitsQueries, NoRecordedJobAsksNothing)
{
    IBackgroundCopyJob* job = reinterpret_cast<IBackgroundCopyJob*>(1);
    EXPECT_EQ(S_FALSE, Jobs::FindBitsJob(GUID_NULL, &job));
    EXPECT_EQ(nullptr, job);
}

// A job that keeps the two timeouts it is given.
class TimeoutJob : public FakeJob {
public:
    TimeoutJob() : FakeJob(GUID_NULL) {}
    STDMETHOD(SetNoProgressTimeout)(ULONG seconds) override
    {
        m_noProgress = seconds;
        return m_noProgressResult;
    }
    STDMETHOD(SetMinimumRetryDelay)(ULONG seconds) override
    {
        m_retryDelay = seconds;
        return S_OK;
    }
    ULONG m_noProgress = 0;
    ULONG m_retryDelay = 0;
    HRESULT m_noProgressResult = S_OK;
};

// The download's timeouts by their values, in seconds: a day without progress, an hour between
// retries. Wine's BITS accepts both and keeps neither (read back below, it answers its defaults),
// so the values are read from a job that keeps them.
TEST(BitsQueries, DownloadTimeoutsAreADayWithoutProgressAndAnHourBetweenRetries)
{
    TimeoutJob job;
    EXPECT_EQ(S_OK, Jobs::SetDownloadTimeouts(&job));
    EXPECT_EQ(86400u, job.m_noProgress);
    EXPECT_EQ(3600u, job.m_retryDelay);

    TimeoutJob refusing;
    refusing.m_noProgressResult = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, Jobs::SetDownloadTimeouts(&refusing)) << "the first failure is returned";
    EXPECT_EQ(0u, refusing.m_retryDelay) << "nothing is set after a failure";
    EXPECT_EQ(E_POINTER, Jobs::SetDownloadTimeouts(nullptr));
}

// The same on a job of Wine's BITS. Wine 8 accepts both settings and answers its own fixed values
// (900 s and 30 s) whatever was set; a BITS that keeps them must give back the download's.
TEST(BitsQueries, ABitsThatKeepsTheTimeoutsGivesBackTheDownloads)
{
    ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
        ATL::CComPtr<IBackgroundCopyManager> manager;
        ASSERT_EQ(S_OK, Jobs::CreateBitsManager(&manager));
        GUID id = GUID_NULL;
        ATL::CComPtr<IBackgroundCopyJob> job;
        ASSERT_EQ(S_OK, manager->CreateJob(L"WelkoUpdate timeouts", BG_JOB_TYPE_DOWNLOAD, &id, &job));
        EXPECT_EQ(S_OK, Jobs::SetDownloadTimeouts(job));
        ULONG noProgress = 0, retryDelay = 0;
        EXPECT_EQ(S_OK, job->GetNoProgressTimeout(&noProgress));
        EXPECT_EQ(S_OK, job->GetMinimumRetryDelay(&retryDelay));
        const bool winesOwnAnswer = noProgress == 900 && retryDelay == 30;
        if (!winesOwnAnswer) {
            EXPECT_EQ(86400u, noProgress);
            EXPECT_EQ(3600u, retryDelay);
        }
        // Never resumed: cancelling it is safe under Wine.
        EXPECT_EQ(S_OK, job->Cancel());
    }
    ::CoUninitialize();
}

}  // namespace
