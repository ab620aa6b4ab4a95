// The end of the job threads as the service's stop calls it, before COM goes away. It is final for
// the process (no job thread starts after it), so it has a test executable of its own.
//
// No case here reaches BITS: TMP is longer than a folder name may be, so a worker that escaped its
// cancel would fail at the temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/DownloadJobRecord.h"
#include "jobs/JobThread.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "service/ServiceModule.h"
#include "support/FixedIds.h"
#include "support/JobTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace {

// A job thread that never looks at its end event, as one held up in a long call would: it ends
// only when the test lets it.
DWORD WINAPI IgnoresItsEndEvent(void* release)
{
    ::WaitForSingleObject(static_cast<HANDLE>(release), 30000);
    return 0;
}

HRESULT AdviseJob(IWelkoUpdaterJob* job, IDispatch* sink, ATL::CComPtr<IConnectionPoint>& point,
                  DWORD* cookie)
{
    ATL::CComPtr<IConnectionPointContainer> container;
    RETURN_IF_FAILED(
        job->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    RETURN_IF_FAILED(container->FindConnectionPoint(DIID__IWelkoUpdaterJobEvents, &point));
    return point->Advise(sink, cookie);
}

const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_jobs_teardown.log");

TEST(JobTeardown, EveryJobThreadIsToldToEndAndAwaitedWithinTheBoundAndNoneStartsAfter)
{
    const TestSupport::ClearedDownloadRecord record;
    TestSupport::UnnameableTempFolder tempFolder;
    System::ScopedCoInitialize apartment;
    ASSERT_TRUE(apartment.Succeeded());
    const LONG before = _AtlModule.GetLockCount();
    {
        TestSupport::LogSince log;
        ATL::CComPtr<IWelkoUpdaterJob> job;
        ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(job));
        // A worker waiting for the worker lock, and an event thread polling for a connected sink.
        TestSupport::HeldWorkerLock held(job);
        ASSERT_TRUE(held.Holding());
        ASSERT_EQ(S_OK, job->Start());
        TestSupport::JobSink sink;
        ATL::CComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, AdviseJob(job, &sink, point, &cookie));
        System::ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        System::ScopedHandle ignoredEnd(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        System::ScopedHandle stubborn;
        DWORD stubbornId = 0;
        ASSERT_EQ(S_OK, Jobs::StartJobThread(IgnoresItsEndEvent, release.Get(), ignoredEnd.Get(), stubborn,
                                             &stubbornId));

        held.LetGoOnceACallIsDelivered();
        EXPECT_EQ(RPC_S_CALLPENDING, Jobs::EndJobThreads(2000)) << "one job thread ran past the bound";
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ignoredEnd.Get(), 0)) << "it was told to end";
        EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x1]")) << "the worker ended for its cancel";
        EXPECT_EQ(1u, log.Count(L"BitsJob: event thread exit [0x0]"))
            << "the event thread ended for its stop";
        EXPECT_EQ(0u, log.Count(L"BitsJob: job created"));

        // From now on no job thread starts.
        ATL::CComPtr<IWelkoUpdaterJob> late;
        ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(late));
        EXPECT_EQ(CO_E_SERVER_STOPPING, late->Start());
        TestSupport::JobSink lateSink;
        ATL::CComPtr<IConnectionPoint> latePoint;
        DWORD lateCookie = 0;
        EXPECT_EQ(CO_E_SERVER_STOPPING, AdviseJob(late, &lateSink, latePoint, &lateCookie));
        EXPECT_EQ(1u, log.Count(L"BitsJob: failed to start worker thread [0x80080008]"));
        EXPECT_EQ(1u, log.Count(L"BitsJob: failed to start event thread [0x80080008]"));
        EXPECT_EQ(S_OK, latePoint->Unadvise(lateCookie));

        ::SetEvent(release.Get());
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(stubborn.Get(), 10000));
        EXPECT_EQ(S_OK, point->Unadvise(cookie));
    }
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == before; }, 5000))
        << "a job never went away";
}

}  // namespace
