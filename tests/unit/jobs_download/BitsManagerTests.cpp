// The BITS manager the download jobs share, against Wine's real BITS: one manager for every
// apartment until a caller reports it failed, replaced once however many report it, let go with
// its last user; and what the event thread does while BITS does not answer.
//
// Wine's BITS host cannot be made to refuse activations in this prefix without breaking every later
// suite that runs in it (once killed it stays unreachable until the wineserver ends; the
// integration suite bits_gone does that in a prefix of its own), so a factory that fails stands for
// it here.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/BitsDownloadJob.h"
#include "jobs/BitsManager.h"
#include "jobs/BitsQueries.h"
#include "jobs/DownloadJobRecord.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/JobTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingSink.h"
#include "support/TestThread.h"
#include "support/UpdaterClient.h"

namespace {

const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_jobs_download.log");

const HRESULT kBitsGone = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// When each of BitsIsGone's calls came (GetTickCount), while a test asks for them.
std::vector<DWORD>* g_goneCalls = nullptr;

HRESULT BitsIsGone(IBackgroundCopyManager** manager)
{
    if (g_goneCalls) g_goneCalls->push_back(::GetTickCount());
    *manager = nullptr;
    return kBitsGone;
}

// Puts the manager factory back on scope exit.
class FactorySwap {
public:
    explicit FactorySwap(Jobs::BitsManagerFactory factory) : m_saved(Jobs::BitsManagerFactorySeam())
    {
        Jobs::BitsManagerFactorySeam() = factory;
    }
    ~FactorySwap() { Jobs::BitsManagerFactorySeam() = m_saved; }
    FactorySwap(const FactorySwap&) = delete;
    FactorySwap& operator=(const FactorySwap&) = delete;

private:
    Jobs::BitsManagerFactory m_saved;
};

// The shared manager's generation now, making one when none is held.
unsigned CurrentGeneration()
{
    ATL::CComPtr<IBackgroundCopyManager> manager;
    unsigned generation = 0;
    EXPECT_EQ(S_OK, Jobs::SharedBitsManager::Instance().Get(manager, &generation));
    return generation;
}

// Whether the manager answers in the calling apartment: GetJob of an id BITS never made.
bool Answers(IBackgroundCopyManager* manager)
{
    GUID unknown = GUID_NULL;
    ::CoCreateGuid(&unknown);
    ATL::CComPtr<IBackgroundCopyJob> job;
    const HRESULT hr = manager->GetJob(unknown, &job);
    return hr == static_cast<HRESULT>(BG_E_NOT_FOUND);
}

using SharedBitsManager = TestSupport::ApartmentTest;

TEST_F(SharedBitsManager, OneManagerForEveryApartmentUntilReportedFailed)
{
    Jobs::SharedBitsManager& shared = Jobs::SharedBitsManager::Instance();
    {
        Jobs::SharedBitsManagerUse use;
        const unsigned made = shared.Made();
        ATL::CComPtr<IBackgroundCopyManager> first;
        unsigned generation = 0;
        ASSERT_EQ(S_OK, shared.Get(first, &generation));
        ATL::CComPtr<IBackgroundCopyManager> again;
        unsigned againGeneration = 0;
        ASSERT_EQ(S_OK, shared.Get(again, &againGeneration));
        EXPECT_EQ(first.p, again.p) << "this apartment gets the one manager";
        EXPECT_EQ(generation, againGeneration);
        EXPECT_TRUE(Answers(first));

        // Another apartment gets the same manager in a form it may call.
        HRESULT otherResult = E_FAIL;
        unsigned otherGeneration = 0;
        bool otherAnswers = false;
        {
            TestSupport::TestThread other([&] {
                System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
                ATL::CComPtr<IBackgroundCopyManager> manager;
                otherResult = shared.Get(manager, &otherGeneration);
                if (SUCCEEDED(otherResult)) otherAnswers = Answers(manager);
            });
        }
        EXPECT_EQ(S_OK, otherResult);
        EXPECT_EQ(generation, otherGeneration);
        EXPECT_TRUE(otherAnswers) << "the manager answers in the other apartment";
        EXPECT_EQ(made + 1, shared.Made()) << "one manager for both apartments";

        // A report about an older manager leaves this one alone; a report about this one replaces
        // it once, however many callers report it.
        shared.Replace(generation - 1);
        EXPECT_EQ(generation, CurrentGeneration());
        EXPECT_EQ(made + 1, shared.Made());
        shared.Replace(generation);
        shared.Replace(generation);
        const unsigned replaced = CurrentGeneration();
        EXPECT_NE(generation, replaced);
        shared.Replace(generation);
        EXPECT_EQ(replaced, CurrentGeneration()) << "a late report about the replaced one";
        EXPECT_EQ(made + 2, shared.Made());
    }
    // The last user's going let the manager go: the next one is new.
    const unsigned made = shared.Made();
    Jobs::SharedBitsManagerUse use;
    CurrentGeneration();
    EXPECT_EQ(made + 1, shared.Made());
}

TEST_F(SharedBitsManager, AManagerThatCannotBeMadeLeavesNothingHeld)
{
    Jobs::SharedBitsManager& shared = Jobs::SharedBitsManager::Instance();
    Jobs::SharedBitsManagerUse use;
    shared.Replace(CurrentGeneration());
    const unsigned made = shared.Made();
    {
        FactorySwap gone(BitsIsGone);
        ATL::CComPtr<IBackgroundCopyManager> manager;
        unsigned generation = 0;
        EXPECT_EQ(kBitsGone, shared.Get(manager, &generation));
        EXPECT_FALSE(manager);
        ATL::CComPtr<IBackgroundCopyJob> job;
        GUID id = GUID_NULL;
        ::CoCreateGuid(&id);
        EXPECT_EQ(kBitsGone, Jobs::FindBitsJob(id, &job));
    }
    ATL::CComPtr<IBackgroundCopyManager> manager;
    unsigned generation = 0;
    EXPECT_EQ(S_OK, shared.Get(manager, &generation)) << "the next Get tries again";
    EXPECT_TRUE(Answers(manager));
    EXPECT_EQ(made + 1, shared.Made());
}

// The shared manager outlives its BITS host: the first question after the host's end finds it
// failing, replaces it and is answered by the new host.
TEST_F(SharedBitsManager, AQuestionAfterANewBitsHostIsAnsweredThroughANewManager)
{
    Jobs::SharedBitsManager& shared = Jobs::SharedBitsManager::Instance();
    Jobs::SharedBitsManagerUse use;
    const unsigned before = CurrentGeneration();
    const unsigned made = shared.Made();
    ASSERT_TRUE(TestSupport::RestartBitsHost()) << "BITS did not stop within 20 s";
    GUID id = GUID_NULL;
    ::CoCreateGuid(&id);
    ATL::CComPtr<IBackgroundCopyJob> job;
    EXPECT_EQ(S_FALSE, Jobs::FindBitsJob(id, &job)) << "answered: no such job";
    EXPECT_NE(before, CurrentGeneration());
    EXPECT_EQ(made + 1, shared.Made()) << "replaced once";
}

// The event thread of a job that follows a recorded download while BITS stops answering: within
// the bound it keeps asking and follows BITS again once it answers; past it the download shows as
// failed, the failure is logged at error, the thread ends, and the record keeps the job.
class BitsNotAnswering : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        TestSupport::ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        m_locksBefore = _AtlModule.GetLockCount();
        ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(m_job));
    }
    void TearDown() override
    {
        DownloadJobRecord& record = DownloadJobRecord::Instance();
        record.SetJobId(GUID_NULL);
        record.SetError(S_OK);
        m_job.Release();
        TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == m_locksBefore; }, 5000);
        EXPECT_EQ(m_locksBefore, _AtlModule.GetLockCount()) << "the job never went away";
        TestSupport::ApartmentTest::TearDown();
    }

    LONG m_locksBefore = 0;
    ATL::CComPtr<IWelkoUpdaterJob> m_job;
};

// How long the event thread asks a BITS that does not answer before it shows the download as
// failed, as the administrator's guide gives it.
constexpr DWORD kDocumentedBoundMs = 10000;

TEST_F(BitsNotAnswering, WithinTheBoundTheThreadAsksAgainPastItTheDownloadFails)
{
    struct Case {
        const char* name;
        DWORD awayMs;  // INFINITE: for good
        bool failed;
    };
    const Case kCases[] = {
        {"BITS answers again within the bound", 3000, false},
        {"BITS stays away", INFINITE, true},
    };
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    for (const Case& c : kCases) {
        TestSupport::LogSince log;
        GUID id = GUID_NULL;
        ASSERT_EQ(S_OK, ::CoCreateGuid(&id));
        record.SetJobId(id);
        record.SetError(S_OK);
        // The job was following a download when BITS went.
        ASSERT_EQ(S_OK, m_job->put_State(JobState_Running)) << c.name;
        TestSupport::RecordingSink sink(DIID__IWelkoUpdaterJobEvents);
        ATL::CComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(S_OK,
                  m_job->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
        ATL::CComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__IWelkoUpdaterJobEvents, &point));
        Jobs::SharedBitsManager::Instance().Replace(CurrentGeneration());
        const auto fired = [&](long state) { return sink.HasState(state); };
        DWORD cookie = 0;
        // Every question the event thread asked while BITS was away went to the factory (the
        // thread holds no manager meanwhile): the first is the poll that found BITS gone, the last
        // the one after which the thread gave up.
        std::vector<DWORD> calls;
        {
            FactorySwap gone(BitsIsGone);
            g_goneCalls = &calls;
            ASSERT_EQ(S_OK, point->Advise(&sink, &cookie)) << c.name;
            const DWORD away = c.awayMs == INFINITE ? kDocumentedBoundMs + 4000 : c.awayMs;
            TestSupport::PumpUntil([&] { return c.failed && fired(JobState_Error); }, away);
            g_goneCalls = nullptr;
        }
        if (c.failed) {
            // The bound by its value: the thread polls once a second, so it gives up at the first
            // poll at or past the bound; one of 10.9 s would ask until 11 s.
            ASSERT_LE(2u, calls.size()) << c.name;
            const DWORD askedFor = calls.back() - calls.front();
            EXPECT_GE(askedFor, kDocumentedBoundMs - 50)
                << c.name << ": gave up before the bound, " << calls.size() << " questions";
            EXPECT_LT(askedFor, kDocumentedBoundMs + 600)
                << c.name << ": asked past the bound, " << calls.size() << " questions";
        }
        // BITS answers again: it knows no such job and no error is recorded.
        TestSupport::PumpUntil([&] { return fired(JobState_None); }, c.failed ? 1500 : 3000);
        EXPECT_EQ(c.failed, fired(JobState_Error)) << c.name;
        EXPECT_EQ(!c.failed, fired(JobState_None)) << c.name << ": the thread follows BITS again";
        EnumJobState state = JobState_Running;
        EXPECT_EQ(S_OK, m_job->get_State(&state));
        EXPECT_EQ(c.failed ? JobState_Error : JobState_None, state) << c.name;
        EXPECT_EQ(1u, log.Count(L"BitsJob: BITS does not answer; asking again [0x800706ba]")) << c.name;
        EXPECT_EQ(c.failed ? 1u : 0u,
                  log.Count(L"BitsJob: BITS did not answer for 10 s; the download has failed [0x800706ba]"))
            << c.name;
        EXPECT_EQ(c.failed ? 1u : 0u, log.Count(L"BitsJob: event thread exit [0x800706ba]")) << c.name;
        EXPECT_EQ(c.failed ? 0u : 1u, log.Count(L"BitsJob: BITS answers again")) << c.name;
        EXPECT_TRUE(IsEqualGUID(id, record.GetJobId())) << c.name << ": the record keeps the job";
        EXPECT_EQ(S_OK, point->Unadvise(cookie)) << c.name;
        // The thread of this case has ended before the next one starts.
        TestSupport::PumpUntil([] { return false; }, 1200);
    }
}

}  // namespace
