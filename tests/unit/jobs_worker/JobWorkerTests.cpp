// The download job's worker made in this process, against Wine's COM: a thread of the test holds
// DownloadWorkerLock so that Start, a second Start and Cancel meet a worker that is still running;
// a job thread that cannot join an apartment; a wait for the worker that fails.
//
// No case here reaches BITS: TMP is longer than a folder name may be while a case runs, so a worker
// that escaped its cancel would fail at the temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/BitsDownloadJob.h"
#include "jobs/DownloadJobRecord.h"
#include "jobs/DownloadWorkerLock.h"
#include "jobs/JobThread.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComObject.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/FixedIds.h"
#include "support/JobTestSupport.h"
#include "support/ScopedOverride.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace {

using TestSupport::HeldWorkerLock;
using TestSupport::JobSink;
using TestSupport::UnnameableTempFolder;

const HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);

// The process's debug log, written beside the executable (also read by the two-object case).
const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_jobs_worker.log");

// The record's values, cleared for the suite and put back after it.
::testing::Environment* const g_record = TestSupport::ClearDownloadRecordForTheRun();

HRESULT WINAPI FailingCoInitialize(LPVOID)
{
    return E_OUTOFMEMORY;
}

const HRESULT kWaitFailure = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

HRESULT WINAPI FailingWait(DWORD, DWORD, ULONG, LPHANDLE, LPDWORD)
{
    return kWaitFailure;
}

std::wstring ErrorDescription()
{
    ATL::CComPtr<IErrorInfo> info;
    if (::GetErrorInfo(0, &info) != S_OK || !info) return std::wstring();
    ATL::CComBSTR text;
    info->GetDescription(&text);
    return text.m_str ? text.m_str : L"";
}

EnumJobState StateOf(IWelkoUpdaterJob* job)
{
    EnumJobState state = static_cast<EnumJobState>(-1);
    job->get_State(&state);
    return state;
}

bool ModuleLocksBackTo(LONG count)
{
    return TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == count; }, 5000);
}

class JobWorker : public TestSupport::ApartmentTest {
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
        m_job.Release();
        // A job thread holds its job until it ends.
        EXPECT_TRUE(ModuleLocksBackTo(m_locksBefore)) << "the job never went away";
        TestSupport::ApartmentTest::TearDown();
    }

    UnnameableTempFolder m_tempFolder;
    LONG m_locksBefore = 0;
    ATL::CComPtr<IWelkoUpdaterJob> m_job;
};

TEST_F(JobWorker, SecondStartWhileTheWorkerRunsIsRefusedWhateverTheStoredState)
{
    TestSupport::LogSince log;
    HeldWorkerLock held(m_job);
    ASSERT_TRUE(held.Holding());
    ASSERT_EQ(S_OK, m_job->Start());
    // What a poll of the event thread made just before the Start pushes when it arrives after it.
    ASSERT_EQ(S_OK, m_job->put_State(JobState_None));
    EXPECT_EQ(kInvalidState, m_job->Start()) << "a second Start while the worker runs";
    EXPECT_EQ(L"Invalid state", ErrorDescription());

    // Cancel is refused in JobState_None; the state the running worker stands for lets it through.
    ASSERT_EQ(S_OK, m_job->put_State(JobState_Running));
    held.LetGoOnceACallIsDelivered();
    EXPECT_EQ(S_OK, m_job->Cancel());
    EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread started")) << "one worker only";
    EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x1]")) << "it ended for the cancel";
}

TEST_F(JobWorker, CancelWhileTheWorkerWaitsForTheLockEndsItBeforeAnyBitsJob)
{
    TestSupport::LogSince log;
    HeldWorkerLock held(m_job);
    ASSERT_TRUE(held.Holding());
    ASSERT_EQ(S_OK, m_job->Start());
    held.LetGoOnceACallIsDelivered();
    EXPECT_EQ(S_OK, m_job->Cancel());
    EXPECT_EQ(JobState_None, StateOf(m_job));
    EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x1]")) << "the worker ends with S_FALSE";
    EXPECT_EQ(0u, log.Count(L"BitsJob: job created"));
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, record.GetJobId()));
    EXPECT_EQ(S_OK, record.GetError());
}

TEST_F(JobWorker, CancelWhoseWaitFailsReturnsTheFailureAndLeavesTheWorkerToEnd)
{
    TestSupport::LogSince log;
    HeldWorkerLock held(m_job);
    ASSERT_TRUE(held.Holding());
    ASSERT_EQ(S_OK, m_job->Start());
    {
        TestSupport::ScopedOverride<Jobs::JobApartmentApi> apartment(Jobs::JobApartmentCalls());
        Jobs::JobApartmentCalls().coWaitForMultipleHandles = FailingWait;
        EXPECT_EQ(kWaitFailure, m_job->Cancel());
    }
    EXPECT_EQ(1u, log.Count(L"BitsJob: failed to wait for the worker thread [0x80070006]"));
    EXPECT_EQ(JobState_Running, StateOf(m_job)) << "nothing went on as if the worker had ended";
    EXPECT_EQ(kInvalidState, m_job->Start()) << "the worker is still the job's";

    // The cancel request stayed: let go, the worker ends at its first look at it.
    held.LetGoNow();
    EXPECT_EQ(S_OK, m_job->Cancel());
    EXPECT_EQ(JobState_None, StateOf(m_job));
    EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x1]"));
}

// Wine never fails CoInitialize on a new thread; the seam does. The thread's body, which would take
// its cookie, never runs: unless the thread revokes it, the table keeps the job for good.
using JobThreadApartment = TestSupport::ApartmentTest;

TEST_F(JobThreadApartment, ThreadThatCannotJoinAnApartmentLetsItsJobGo)
{
    UnnameableTempFolder tempFolder;
    struct Case {
        const char* thread;
        bool worker;
    };
    const Case kCases[] = {{"download worker", true}, {"download event thread", false}};
    for (const auto& c : kCases) {
        const LONG before = _AtlModule.GetLockCount();
        {
            TestSupport::ScopedOverride<Jobs::JobApartmentApi> apartment(Jobs::JobApartmentCalls());
            Jobs::JobApartmentCalls().coInitialize = FailingCoInitialize;
            ATL::CComPtr<IWelkoUpdaterJob> job;
            ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(job)) << c.thread;
            if (c.worker) {
                EXPECT_EQ(S_OK, job->Start()) << c.thread;
            } else {
                JobSink sink;
                ATL::CComPtr<IConnectionPointContainer> container;
                ASSERT_EQ(S_OK, job->QueryInterface(IID_IConnectionPointContainer,
                                                    reinterpret_cast<void**>(&container)));
                ATL::CComPtr<IConnectionPoint> point;
                ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID__IWelkoUpdaterJobEvents, &point));
                DWORD cookie = 0;
                EXPECT_EQ(S_OK, point->Advise(static_cast<IDispatch*>(&sink), &cookie)) << c.thread;
                EXPECT_EQ(S_OK, point->Unadvise(cookie)) << c.thread;
            }
            job.Release();
            EXPECT_TRUE(ModuleLocksBackTo(before)) << c.thread << ": the job never went away";
        }
    }
}

// The routine every job thread runs, driven with bodies of its own: the lines it writes, the code
// the thread ends with, and that the body runs in a single-threaded apartment of the thread's own.
const Jobs::JobThreadLines kTestThreadLines = {L"JobThreadTest: thread started",
                                               L"JobThreadTest: thread exit [0x%x]",
                                               L"JobThreadTest: failed to start thread [0x%x]"};

struct RoutineRun {
    std::function<Jobs::JobThreadEnd()> body;
    bool bodyRan = false;
    HRESULT bodyApartment = E_UNEXPECTED;  // what CoInitialize said inside the body
};

DWORD WINAPI RunTestRoutine(void* parameter)
{
    auto* run = static_cast<RoutineRun*>(parameter);
    return Jobs::RunJobThread(kTestThreadLines, 0, [run]() -> Jobs::JobThreadEnd {
        run->bodyRan = true;
        run->bodyApartment = ::CoInitialize(nullptr);
        if (SUCCEEDED(run->bodyApartment)) ::CoUninitialize();
        return run->body();
    });
}

TEST(JobThreadRoutine, WritesItsLinesAndEndsWithTheBodysResult)
{
    struct Case {
        const char* name;
        bool apartmentFails;  // through the seam: Wine never fails CoInitialize on a new thread
        std::function<Jobs::JobThreadEnd()> body;
        DWORD exitCode;
        bool bodyRuns;
        size_t exitLines;
        const wchar_t* exitLine;
    };
    const Case kCases[] = {
        {"a body that succeeds", false, [] { return Jobs::JobThreadEnd(S_OK); }, 0, true, 1,
         L"JobThreadTest: thread exit [0x0]"},
        {"a body that fails", false, [] { return Jobs::JobThreadEnd(E_ACCESSDENIED); }, 0x80070005u, true, 1,
         L"JobThreadTest: thread exit [0x80070005]"},
        {"a body that ends at once", false, [] { return Jobs::JobThreadEnd::AtOnce(E_OUTOFMEMORY); },
         0x8007000Eu, true, 0, L"JobThreadTest: thread exit"},
        {"a thread without an apartment", true, [] { return Jobs::JobThreadEnd(S_OK); }, 0x8007000Eu, false,
         0, L"JobThreadTest: thread exit"},
    };
    for (const Case& c : kCases) {
        TestSupport::LogSince log;
        TestSupport::ScopedOverride<Jobs::JobApartmentApi> apartment(Jobs::JobApartmentCalls());
        if (c.apartmentFails) Jobs::JobApartmentCalls().coInitialize = FailingCoInitialize;
        RoutineRun run;
        run.body = c.body;
        System::ScopedHandle thread(::CreateThread(nullptr, 0, RunTestRoutine, &run, 0, nullptr));
        ASSERT_TRUE(thread) << c.name;
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.Get(), 10000))
            << c.name << ": thread did not end";
        DWORD exitCode = 0;
        ASSERT_TRUE(::GetExitCodeThread(thread.Get(), &exitCode)) << c.name;
        EXPECT_EQ(c.exitCode, exitCode) << c.name;
        EXPECT_EQ(c.bodyRuns, run.bodyRan) << c.name;
        if (c.bodyRuns) {
            EXPECT_EQ(S_FALSE, run.bodyApartment) << c.name << ": the body runs in the thread's STA";
        }
        EXPECT_EQ(1u, log.Count(L"JobThreadTest: thread started")) << c.name;
        EXPECT_EQ(c.exitLines, log.Count(c.exitLine)) << c.name;
        EXPECT_EQ(c.exitLines, log.Count(L"JobThreadTest: thread exit")) << c.name << ": no other exit line";
    }
}

}  // namespace
