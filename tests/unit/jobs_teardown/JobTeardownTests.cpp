// The end of the job threads as the service's stop calls it, before COM goes away. It is final for
// the process (no job thread starts after it), so it has a test executable of its own.
//
// No case here reaches BITS or starts an installer: TMP is longer than a folder name may be, so a worker that
// escaped its cancel would fail at the temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/DownloadJobRecord.h"
#include "jobs/InstallerClaim.h"
#include "jobs/JobThread.h"
#include "jobs/LaunchInstallerJob.h"
#include "platform/atl/CComObject.h"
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
        // Three threads that never look at their end event: the bound is one for all of them, so
        // the wait ends about one bound after it began, far from the three bounds that a bound per
        // thread would take.
        constexpr DWORD kBoundMs = 2000;
        System::ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        System::ScopedHandle ignoredEnds[3];
        System::ScopedHandle stubborn[3];
        for (int i = 0; i < 3; ++i) {
            ignoredEnds[i].Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            DWORD stubbornId = 0;
            ASSERT_EQ(S_OK, Jobs::StartJobThread(IgnoresItsEndEvent, release.Get(), ignoredEnds[i].Get(),
                                                 stubborn[i], &stubbornId));
        }

        held.LetGoOnceACallIsDelivered();
        const DWORD start = ::GetTickCount();
        EXPECT_EQ(RPC_S_CALLPENDING, Jobs::EndJobThreads(kBoundMs)) << "job threads ran past the bound";
        const DWORD waited = ::GetTickCount() - start;
        EXPECT_GE(waited, kBoundMs - 100) << "the wait gave up before its bound";
        EXPECT_LT(waited, 2 * kBoundMs) << "the bound was taken once per thread, not once for all";
        for (const System::ScopedHandle& ignoredEnd : ignoredEnds)
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ignoredEnd.Get(), 0)) << "each was told to end";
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

        // An installer job whose worker cannot start is left as it was: not running, so that a
        // later request is not refused for a run that never began, and holding no claim.
        ATL::CComObject<CLaunchInstallerJob>* installer = nullptr;
        ASSERT_EQ(S_OK, ATL::CComObject<CLaunchInstallerJob>::CreateInstance(&installer));
        ATL::CComPtr<IWelkoUpdaterJob> installerHolder(installer);
        ASSERT_EQ(S_OK, installer->put_State(JobState_Error));
        EXPECT_EQ(CO_E_SERVER_STOPPING, installer->Start());
        EXPECT_EQ(1u, log.Count(L"InstallerJob: failed to start worker thread [0x80080008]"));
        EnumJobState state = JobState_Running;
        EXPECT_EQ(S_OK, installer->get_State(&state));
        EXPECT_EQ(JobState_Error, state);
        EXPECT_FALSE(installer->IsRunning());
        EXPECT_FALSE(Jobs::IsInstallerBusy()) << "the claim ended with the start that failed";

        ::SetEvent(release.Get());
        for (const System::ScopedHandle& thread : stubborn)
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.Get(), 10000));
        EXPECT_EQ(S_OK, point->Unadvise(cookie));
    }
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == before; }, 5000))
        << "a job never went away";
}

}  // namespace
