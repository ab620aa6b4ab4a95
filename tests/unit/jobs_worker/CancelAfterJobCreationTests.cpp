// Cancel that comes while the worker is already past its last look at the cancel request, inside
// BITS's CreateJob: Cancel waits for the worker to record the new job, then cancels that job and
// clears the record. The worker's BITS manager is one whose CreateJob holds the call until the test
// lets it go (the worker meets it through the shared manager's factory); what it creates is a real
// job of Wine's BITS, whose address is a closed port on 127.0.0.1, so it never transfers anything.
#include <windows.h>
#include <bits.h>

#include <gtest/gtest.h>

#include <string>

#include "jobs/BitsManager.h"
#include "jobs/BitsQueries.h"
#include "jobs/DownloadJobRecord.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/JobTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"
#include "support/UpdaterClient.h"

namespace {

// A manager whose CreateJob tells that it was called, waits (at most 10 s) until it is let go, then
// creates the job through a real manager of the calling apartment. Free-threaded: the interface
// table hands the pointer itself to every apartment, and each call makes its own real manager.
class HeldCreateJobManager : public IBackgroundCopyManager {
public:
    HeldCreateJobManager()
        : m_called(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_go(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        ::CoCreateFreeThreadedMarshaler(this, &m_marshaler);
    }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IMarshal) && m_marshaler) return m_marshaler->QueryInterface(riid, ppv);
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IBackgroundCopyManager))
            return E_NOINTERFACE;
        *ppv = static_cast<IBackgroundCopyManager*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(::InterlockedDecrement(&m_refs)); }
    STDMETHOD(CreateJob)(LPCWSTR name, BG_JOB_TYPE type, GUID* id, IBackgroundCopyJob** job) override
    {
        ::SetEvent(m_called.Get());
        if (::WaitForSingleObject(m_go.Get(), 10000) != WAIT_OBJECT_0) return E_ABORT;
        ATL::CComPtr<IBackgroundCopyManager> real;
        RETURN_IF_FAILED(Jobs::CreateBitsManager(&real));
        const HRESULT hr = real->CreateJob(name, type, id, job);
        if (SUCCEEDED(hr)) created = *id;
        return hr;
    }
    STDMETHOD(GetJob)(REFGUID id, IBackgroundCopyJob** job) override
    {
        ATL::CComPtr<IBackgroundCopyManager> real;
        RETURN_IF_FAILED(Jobs::CreateBitsManager(&real));
        return real->GetJob(id, job);
    }
    STDMETHOD(EnumJobs)(DWORD flags, IEnumBackgroundCopyJobs** jobs) override
    {
        ATL::CComPtr<IBackgroundCopyManager> real;
        RETURN_IF_FAILED(Jobs::CreateBitsManager(&real));
        return real->EnumJobs(flags, jobs);
    }
    STDMETHOD(GetErrorDescription)(HRESULT, DWORD, LPWSTR*) override { return E_NOTIMPL; }

    bool Called() const { return ::WaitForSingleObject(m_called.Get(), 0) == WAIT_OBJECT_0; }
    void LetGo() { ::SetEvent(m_go.Get()); }

    GUID created = GUID_NULL;

private:
    LONG m_refs = 1;  // owned by the test
    System::ScopedHandle m_called;
    System::ScopedHandle m_go;
    ATL::CComPtr<IUnknown> m_marshaler;
};

HeldCreateJobManager* g_held = nullptr;

HRESULT HeldManager(IBackgroundCopyManager** manager)
{
    g_held->AddRef();
    *manager = g_held;
    return S_OK;
}

class CancelAfterJobCreation : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        TestSupport::ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        m_locksBefore = _AtlModule.GetLockCount();
        m_url.SetString(L"http://127.0.0.1:9/ui/0/");
        ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(m_job));
        g_held = &m_manager;
        m_savedFactory = Jobs::BitsManagerFactorySeam();
        Jobs::BitsManagerFactorySeam() = HeldManager;
        // The next manager handed out is made by the factory.
        Jobs::SharedBitsManager& shared = Jobs::SharedBitsManager::Instance();
        ATL::CComPtr<IBackgroundCopyManager> manager;
        unsigned generation = 0;
        if (SUCCEEDED(shared.Get(manager, &generation))) shared.Replace(generation);
    }
    void TearDown() override
    {
        m_manager.LetGo();
        m_job.Release();
        EXPECT_TRUE(TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == m_locksBefore; }, 10000))
            << "the job never went away";
        Jobs::BitsManagerFactorySeam() = m_savedFactory;
        g_held = nullptr;
        TestSupport::ApartmentTest::TearDown();
    }

    TestSupport::RegistryValueGuard m_url{HKEY_LOCAL_MACHINE, L"Software\\Welko\\Updater",
                                          L"UpdateBaseUrl"};
    HeldCreateJobManager m_manager;
    Jobs::BitsManagerFactory m_savedFactory = nullptr;
    LONG m_locksBefore = 0;
    ATL::CComPtr<IWelkoUpdaterJob> m_job;
};

std::wstring GuidText(const GUID& id)
{
    wchar_t text[40] = {};
    ::StringFromGUID2(id, text, 40);
    return text;
}

TEST_F(CancelAfterJobCreation, CancelWaitsForTheWorkerToRecordTheJobThenCancelsIt)
{
    TestSupport::LogSince log;
    ASSERT_EQ(S_OK, m_job->Start());
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return m_manager.Called(); }, 10000))
        << "the worker never reached CreateJob";
    {
        // Let go once Cancel has asked the worker to end and waits for it.
        TestSupport::TestThread letGo([&] {
            ::Sleep(300);
            m_manager.LetGo();
        });
        EXPECT_EQ(S_OK, m_job->Cancel());
    }
    ASSERT_FALSE(IsEqualGUID(GUID_NULL, m_manager.created)) << "the worker created no BITS job";
    EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x0]")) << "the worker ran to its end";
    EXPECT_EQ(1u, log.Count(L"BitsJob: job cancelled guid=" + GuidText(m_manager.created)));
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, record.GetJobId())) << "the record is cleared";
    EXPECT_EQ(L"", record.GetFile());
    EnumJobState state = JobState_Running;
    EXPECT_EQ(S_OK, m_job->get_State(&state));
    EXPECT_EQ(JobState_None, state);
    // Wine lists a cancelled job for a while; it must not be left to run.
    ATL::CComPtr<IBackgroundCopyManager> real;
    ASSERT_EQ(S_OK, Jobs::CreateBitsManager(&real));
    ATL::CComPtr<IBackgroundCopyJob> job;
    if (Jobs::FindBitsJob(real, m_manager.created, &job) == S_OK) {
        BG_JOB_STATE bitsState = BG_JOB_STATE_QUEUED;
        EXPECT_EQ(S_OK, job->GetState(&bitsState));
        EXPECT_EQ(BG_JOB_STATE_CANCELLED, bitsState) << "the created job was cancelled";
    }
}

}  // namespace
