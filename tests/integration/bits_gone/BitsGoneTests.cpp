// BITS going away under a running download: the BITS host of this suite's own throwaway prefix is
// killed by its process id while the service follows a download that is still connecting. A prefix
// of its own, since what Wine's BITS does afterwards lasts until the prefix's wineserver ends.
#include <gtest/gtest.h>

#include <bits.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system/ScopedHolder.h"
#include "support/ApartmentTest.h"
#include "support/CapturedProcess.h"
#include "support/FixedIds.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

const wchar_t kGaveUpLine[] = L"BitsJob: BITS did not answer for 10 s; the download has failed";

ProductUnderTest g_product;

// The process that serves BITS in this prefix, by the service control manager's word; 0 when BITS
// does not run.
DWORD BitsHostProcessId()
{
    const auto status = QueryServiceStatusNow(L"BITS");
    if (!status || status->dwCurrentState != SERVICE_RUNNING) return 0;
    return status->dwProcessId;
}

// Ends the process with that id, and waits at most 10 s for it to be gone.
bool KillProcess(DWORD pid)
{
    System::ScopedHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return false;
    if (!::TerminateProcess(process.Get(), 1)) return false;
    return ::WaitForSingleObject(process.Get(), 10000) == WAIT_OBJECT_0;
}

// What a new manager makes of the recorded job once the host is gone: the activation's result, and
// GetJob's when the activation succeeded.
struct NewManagerView {
    HRESULT activation = E_FAIL;
    HRESULT getJob = E_FAIL;
};

NewManagerView AskANewManager(const GUID& id)
{
    NewManagerView view;
    ATL::CComPtr<IBackgroundCopyManager> manager;
    view.activation = ::CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                                         IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(view.activation)) {
        ATL::CComPtr<IBackgroundCopyJob> job;
        view.getJob = manager->GetJob(id, &job);
    }
    return view;
}

// One run of welko-client with these arguments, its output kept; bounded at 60 s.
CapturedRun RunClient(const std::wstring& arguments)
{
    const char* exe = getenv("WELKO_CLIENT_EXE");
    CapturedProcess client(L"\"" + WindowsPathOfUnixPath(exe ? exe : "") + L"\" " + arguments);
    EXPECT_TRUE(client.Started());
    return client.Wait(60000);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class BitsGone : public ApartmentTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(KeepThreadInApartmentForTheProcess());
        ASSERT_NO_FATAL_FAILURE(g_product.Install());
        ASSERT_NO_FATAL_FAILURE(RequireUpdateServer());
        g_product.SetBaseUrl(UpdateServerUrl(L"/slow"));
        g_product.RegisterService();
    }
    static void TearDownTestSuite() { g_product.Remove(); }
};

// The client watching the download hears DownloadStateChange(3) once the service has asked BITS
// for the bound in vain, the failure is in the debug log at error, and the record keeps the job.
TEST_F(BitsGone, TheDownloadShowsAsFailedAndTheRecordKeepsTheJob)
{
    const std::wstring none = TestIds::kNoJobIdText;
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    ASSERT_EQ(S_OK, client.advise);
    ASSERT_EQ(S_OK, client.updater->BeginDownload());
    const std::wstring recorded = WaitForRecordedJob(20000, client.sink);
    ASSERT_NE(none, recorded) << "the worker never recorded its BITS job, or the client never heard it run";
    GUID id = GUID_NULL;
    ASSERT_EQ(S_OK, ::CLSIDFromString(recorded.c_str(), &id));

    const DWORD host = BitsHostProcessId();
    ASSERT_NE(0u, host) << "BITS is not running";
    ASSERT_TRUE(KillProcess(host)) << "the BITS host " << host << " did not end";

    // Ten seconds of asking, polls a second apart, and the client's own delivery.
    EXPECT_TRUE(PumpUntil([&] { return client.sink->HasState(JobState_Error); }, 30000))
        << "no DownloadStateChange(3) after BITS went away";
    EnumJobState state = JobState_None;
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_Error, state);
    EXPECT_EQ(1u, CountInProductLog(kGaveUpLine));
    EXPECT_EQ(recorded, RecordedJobId()) << "the record keeps the job for a later object";

    EXPECT_EQ(S_OK, DisconnectUpdater(client));

    // What Wine's BITS does once its host was killed, said for the record of this run.
    const NewManagerView view = AskANewManager(id);
    printf(
        "after the BITS host %lu was killed: a new manager 0x%08lx, GetJob of the recorded job 0x%08lx, "
        "the service control manager names host %lu\n",
        static_cast<unsigned long>(host), static_cast<unsigned long>(view.activation),
        static_cast<unsigned long>(view.getJob), static_cast<unsigned long>(BitsHostProcessId()));
    // A new object asks BITS for the recorded job as it is made: while BITS cannot be asked, the
    // activation fails with BITS's failure; once it can, the object finds the job by its id.
    UpdaterConnection later = ConnectUpdater();
    if (FAILED(view.activation)) {
        EXPECT_EQ(view.activation, later.activation);
    } else {
        ASSERT_EQ(S_OK, later.activation);
        EXPECT_EQ(S_OK, later.updater->get_DownloadState(&state));
        EXPECT_EQ(view.getJob == S_OK ? JobState_Running : JobState_None, state);
        EXPECT_EQ(S_OK, DisconnectUpdater(later));
    }
    if (FAILED(later.activation)) {
        // A person who asks the service for anything meanwhile is told that BITS is what to
        // restart, not sent looking at a service that runs.
        const CapturedRun cancel = RunClient(L"cancel");
        EXPECT_TRUE(cancel.finished) << Describe(cancel);
        EXPECT_EQ(7u, cancel.exitCode) << Describe(cancel);
        EXPECT_TRUE(Contains(cancel.err, "the service cannot take commands while BITS does not answer"))
            << Describe(cancel);
        EXPECT_TRUE(Contains(cancel.err, "restart the Background Intelligent Transfer Service"))
            << Describe(cancel);
        EXPECT_FALSE(Contains(cancel.err, "could not be started or reached")) << Describe(cancel);
    }
    EXPECT_EQ(recorded, RecordedJobId());
}

}  // namespace
