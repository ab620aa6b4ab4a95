// The job event sink between a job and the updater, against a job of the test's own that can
// refuse the sink's Unadvise: what Connect and Disconnect do to the job's connection point, and
// that every job event reaches the monitor unchanged, and none once the sink has let go.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/atl/CComObject.h"
#include "platform/atl/FireEvent.h"
#include "platform/atl/IConnectionPointContainerImpl.h"
#include "platform/atl/IConnectionPointImpl.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "updater/WelkoUpdaterJobSink.h"

namespace {

// A job as the sink sees it: a connection point for _IWelkoUpdaterJobEvents, firing through the
// product's loop, counting the Advise and Unadvise calls it gets.
class CFakeJob : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                 public ATL::IConnectionPointContainerImpl<CFakeJob>,
                 public ATL::IConnectionPointImpl<CFakeJob, &DIID__IWelkoUpdaterJobEvents> {
public:
    BEGIN_COM_MAP(CFakeJob)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CFakeJob)
    CONNECTION_POINT_ENTRY(DIID__IWelkoUpdaterJobEvents)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

    STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override
    {
        ++m_advises;
        if (FAILED(m_adviseAnswer)) return m_adviseAnswer;
        return IConnectionPointImpl::Advise(sink, cookie);
    }
    STDMETHOD(Unadvise)(DWORD cookie) override
    {
        ++m_unadvises;
        if (FAILED(m_unadviseAnswer)) return m_unadviseAnswer;
        return IConnectionPointImpl::Unadvise(cookie);
    }
    HRESULT Fire(DISPID dispid, long value) { return ATL::FireToSinks(GetUnknown(), m_vec, dispid, value); }
    int Connections() const
    {
        int count = 0;
        for (int i = 0; i < m_vec.GetSize(); ++i)
            if (m_vec.GetAt(i)) ++count;
        return count;
    }

    // Ends every connection from the job's side.
    void DropConnections()
    {
        while (m_vec.GetSize() > 0) IConnectionPointImpl::Unadvise(m_vec.GetCookieAt(m_vec.GetSize() - 1));
    }

    int m_advises = 0;
    int m_unadvises = 0;
    HRESULT m_adviseAnswer = S_OK;
    HRESULT m_unadviseAnswer = S_OK;
};

struct RecordingMonitor : CWelkoUpdaterJobMonitor {
    void OnJobStateChange(EnumJobState value) override { calls.push_back({1, value}); }
    void OnJobProgressChange(long value) override { calls.push_back({2, value}); }
    std::vector<std::pair<int, long>> calls;
};

class JobSink : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(S_OK, ATL::CComObject<CWelkoUpdaterJobSink>::CreateInstance(&m_sink));
        m_sinkHolder = m_sink->GetUnknown();
        for (auto*& job : m_jobs) {
            ASSERT_EQ(S_OK, ATL::CComObject<CFakeJob>::CreateInstance(&job));
            job->AddRef();
        }
    }
    void TearDown() override
    {
        for (auto* job : m_jobs) job->m_adviseAnswer = job->m_unadviseAnswer = S_OK;
        if (m_sink) m_sink->Disconnect();
        m_sinkHolder.Release();
        for (auto* job : m_jobs)
            if (job) job->Release();
        ApartmentTest::TearDown();
    }
    ATL::CComObject<CWelkoUpdaterJobSink>* m_sink = nullptr;
    ATL::CComPtr<IUnknown> m_sinkHolder;
    ATL::CComObject<CFakeJob>* m_jobs[2] = {};
    RecordingMonitor m_monitor;
};

// Every state and progress event arrives as fired, repeats and odd values included; an event
// the sink has no entry for is answered S_OK and reaches nobody.
TEST_F(JobSink, ConnectedItPassesEveryEventOnUnchanged)
{
    ATL::CComObject<CFakeJob>* job = m_jobs[0];
    ASSERT_EQ(S_OK, m_sink->Connect(&m_monitor, job->GetUnknown()));
    EXPECT_TRUE(m_sink->IsConnected());
    EXPECT_EQ(1, job->m_advises);
    EXPECT_EQ(1, job->Connections());

    struct Event {
        DISPID dispid;
        long value;
    };
    const Event kEvents[] = {
        {1, JobState_Running},
        {1, JobState_Running},
        {2, 0},
        {2, 28},
        {2, 28},
        {2, -5},
        {2, 100000},
        {7, 4},
        {1, JobState_Error},
        {1, 42},
        {1, JobState_None},
    };
    std::vector<std::pair<int, long>> expected;
    for (const Event& e : kEvents) {
        EXPECT_EQ(S_OK, job->Fire(e.dispid, e.value)) << "DISPID " << e.dispid << ", value " << e.value;
        if (e.dispid == 1 || e.dispid == 2) expected.push_back({e.dispid, e.value});
    }
    EXPECT_EQ(expected, m_monitor.calls);
}

TEST_F(JobSink, ConnectRefusesNullsAndMovesFromOneJobToTheNext)
{
    EXPECT_EQ(E_POINTER, m_sink->Connect(nullptr, m_jobs[0]->GetUnknown()));
    EXPECT_EQ(E_POINTER, m_sink->Connect(&m_monitor, nullptr));
    EXPECT_EQ(0, m_jobs[0]->m_advises);
    EXPECT_FALSE(m_sink->IsConnected());

    ASSERT_EQ(S_OK, m_sink->Connect(&m_monitor, m_jobs[0]->GetUnknown()));
    ASSERT_EQ(S_OK, m_sink->Connect(&m_monitor, m_jobs[1]->GetUnknown()));
    EXPECT_EQ(1, m_jobs[0]->m_unadvises) << "the first job's point is left first";
    EXPECT_EQ(0, m_jobs[0]->Connections());
    EXPECT_EQ(1, m_jobs[1]->Connections());
    m_jobs[0]->Fire(1, JobState_Error);
    m_jobs[1]->Fire(2, 50);
    const std::vector<std::pair<int, long>> expected = {{2, 50}};
    EXPECT_EQ(expected, m_monitor.calls) << "only the job it is connected to reaches the monitor";
}

TEST_F(JobSink, DisconnectLeavesThePointAndNothingArrivesAfterwards)
{
    ATL::CComObject<CFakeJob>* job = m_jobs[0];
    const LONG jobRefs = job->m_dwRef;
    ASSERT_EQ(S_OK, m_sink->Connect(&m_monitor, job->GetUnknown()));
    EXPECT_EQ(jobRefs + 1, job->m_dwRef) << "the sink holds the job while connected";
    EXPECT_EQ(S_OK, m_sink->Disconnect());
    EXPECT_FALSE(m_sink->IsConnected());
    EXPECT_EQ(0, job->Connections());
    EXPECT_EQ(jobRefs, job->m_dwRef) << "and lets it go";
    job->Fire(1, JobState_Running);
    EXPECT_TRUE(m_monitor.calls.empty());

    EXPECT_EQ(S_OK, m_sink->Disconnect()) << "again, when not connected";
    EXPECT_EQ(1, job->m_unadvises) << "a sink that is not connected calls no job";
}

// A job that refuses the advise: Connect fails with its answer, and the job reference it took
// stays with the sink until Disconnect, which calls no job for a sink that never connected but
// still lets that reference go. Connecting again afterwards works.
TEST_F(JobSink, DisconnectAfterAFailedConnectReleasesTheJobItTook)
{
    ATL::CComObject<CFakeJob>* job = m_jobs[0];
    const LONG jobRefs = job->m_dwRef;
    job->m_adviseAnswer = CONNECT_E_ADVISELIMIT;
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, m_sink->Connect(&m_monitor, job->GetUnknown()));
    EXPECT_FALSE(m_sink->IsConnected());
    EXPECT_EQ(0, job->Connections());
    EXPECT_EQ(jobRefs + 1, job->m_dwRef) << "the failed Connect keeps the job it asked for IUnknown";

    EXPECT_EQ(S_OK, m_sink->Disconnect());
    EXPECT_EQ(0, job->m_unadvises) << "nothing to unadvise";
    EXPECT_EQ(jobRefs, job->m_dwRef) << "the job reference of the failed Connect is let go";

    job->m_adviseAnswer = S_OK;
    ASSERT_EQ(S_OK, m_sink->Connect(&m_monitor, job->GetUnknown()));
    job->Fire(2, 30);
    const std::vector<std::pair<int, long>> expected = {{2, 30}};
    EXPECT_EQ(expected, m_monitor.calls);
}

// The job refuses to let the sink go (the updater's release does not look at the result): the
// sink stays connected and still hears the job, until it is detached from its monitor, which is
// what the updater does before it goes, so that no event reaches an updater that is gone.
TEST_F(JobSink, ARefusedDisconnectKeepsItConnectedUntilDetached)
{
    ATL::CComObject<CFakeJob>* job = m_jobs[0];
    ASSERT_EQ(S_OK, m_sink->Connect(&m_monitor, job->GetUnknown()));
    job->m_unadviseAnswer = RPC_E_DISCONNECTED;
    EXPECT_EQ(RPC_E_DISCONNECTED, m_sink->Disconnect());
    EXPECT_TRUE(m_sink->IsConnected());
    EXPECT_EQ(1, job->Connections());
    job->Fire(2, 10);
    m_sink->Detach();
    job->Fire(2, 20);
    job->Fire(1, JobState_Finished);
    const std::vector<std::pair<int, long>> expected = {{2, 10}};
    EXPECT_EQ(expected, m_monitor.calls);

    // The sink forgot its cookie with the refusal; the test's job lets it go itself.
    job->DropConnections();
}

}  // namespace
