// The download job's worker made in this process, against Wine's COM: a thread of the test holds
// DownloadWorkerLock so that Start, a second Start and Cancel meet a worker that is still running;
// a job thread that cannot join an apartment; a wait for the worker that fails.
//
// No case here reaches BITS: TMP is longer than a folder name may be while a case runs, so a worker
// that escaped its cancel would fail at the temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/BitsDownloadJob.h"
#include "jobs/DownloadJobRecord.h"
#include "jobs/DownloadWorkerLock.h"
#include "jobs/JobThread.h"
#include "jobs/TempFolder.h"
#include "platform/atl/CComObject.h"
#include "platform/system/ScopedHolder.h"
#include "service/ServiceModule.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace {

using TestSupport::RegistryValueGuard;

const HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);
const wchar_t kNullIdText[] = L"{00000000-0000-0000-0000-000000000000}";

// The process's debug log, written beside the executable, and the record's values, cleared for the
// suite and put back after it.
class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_logPath = TestSupport::ExecutableFolder() + L"\\unit_jobs_worker.log";
        ::DeleteFileW(s_logPath.c_str());
        TestSupport::ConfigureProcessDebugLog(s_logPath);
        for (const wchar_t* name : {L"BitsJobId", L"BitsJobFile", L"BitsJobError"})
            m_record.push_back(
                std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, DownloadJobRecord::kKeyPath, name));
        m_record[0]->SetString(kNullIdText);
        m_record[1]->SetString(L"");
        m_record[2]->SetDword(0);
    }
    void TearDown() override { m_record.clear(); }
    static std::wstring s_logPath;

private:
    std::vector<std::unique_ptr<RegistryValueGuard>> m_record;
};
std::wstring Environment::s_logPath;
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Counts the debug log's lines written since the object was made.
class LogSince {
public:
    LogSince() : m_from(TestSupport::ReadUtf16File(Environment::s_logPath).size()) {}
    size_t Count(const std::wstring& text) const
    {
        const std::wstring log = TestSupport::ReadUtf16File(Environment::s_logPath);
        size_t count = 0;
        for (size_t pos = log.find(text, m_from); pos != std::wstring::npos; pos = log.find(text, pos + 1))
            ++count;
        return count;
    }

private:
    size_t m_from;
};

// A TMP longer than a folder name may be, put back on scope exit.
class UnnameableTempFolder {
public:
    UnnameableTempFolder()
    {
        wchar_t old[32768];
        const DWORD length = ::GetEnvironmentVariableW(L"TMP", old, ARRAYSIZE(old));
        m_existed = length > 0 && length < ARRAYSIZE(old);
        if (m_existed) m_old = old;
        ::SetEnvironmentVariableW(L"TMP", (L"C:\\" + std::wstring(300, L't')).c_str());
    }
    ~UnnameableTempFolder() { ::SetEnvironmentVariableW(L"TMP", m_existed ? m_old.c_str() : nullptr); }

private:
    bool m_existed = false;
    std::wstring m_old;
};

// Holds DownloadWorkerLock on a thread of its own, so that a worker started meanwhile waits for it.
// It lets go when told, at once or once a call of its has reached the test's apartment. That
// apartment delivers calls only while it waits inside the job (Cancel's wait for the worker), so
// by then the job has asked its worker to end.
class HeldWorkerLock {
public:
    explicit HeldWorkerLock(IUnknown* job)
    {
        m_handedOver = SUCCEEDED(Jobs::HandOverJobDispatch(job, &m_cookie));
        m_held.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_go.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_thread.Reset(::CreateThread(nullptr, 0, Hold, this, 0, nullptr));
        m_holding = m_thread && ::WaitForSingleObject(m_held.Get(), 10000) == WAIT_OBJECT_0;
    }
    ~HeldWorkerLock()
    {
        ::SetEvent(m_go.Get());
        // The call may wait for this apartment: keep delivering while the thread ends.
        TestSupport::PumpUntil([&] { return ::WaitForSingleObject(m_thread.Get(), 0) == WAIT_OBJECT_0; },
                               10000);
        if (!m_taken && m_handedOver) Jobs::RevokeJobDispatch(m_cookie);
    }
    HeldWorkerLock(const HeldWorkerLock&) = delete;
    HeldWorkerLock& operator=(const HeldWorkerLock&) = delete;

    bool Holding() const { return m_handedOver && m_holding; }
    void LetGoNow() { ::SetEvent(m_go.Get()); }
    void LetGoOnceACallIsDelivered()
    {
        m_callFirst = true;
        ::SetEvent(m_go.Get());
    }

private:
    static DWORD WINAPI Hold(void* parameter)
    {
        auto* self = static_cast<HeldWorkerLock*>(parameter);
        const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            Jobs::ScopedDownloadWorkerLock lock;
            ::SetEvent(self->m_held.Get());
            ::WaitForSingleObject(self->m_go.Get(), 30000);
            if (self->m_callFirst) {
                ATL::CComPtr<IDispatch> job;
                self->m_taken = true;
                if (SUCCEEDED(Jobs::TakeJobDispatch(self->m_cookie, job, L"test: no job"))) {
                    UINT count = 0;
                    job->GetTypeInfoCount(&count);
                }
            }
        }
        if (SUCCEEDED(joined)) ::CoUninitialize();
        return 0;
    }

    DWORD m_cookie = 0;
    bool m_handedOver = false;
    bool m_holding = false;
    bool m_callFirst = false;
    bool m_taken = false;
    System::ScopedHandle m_held;
    System::ScopedHandle m_go;
    System::ScopedHandle m_thread;
};

// Swaps calls of the job threads' apartments for a scope.
class ApartmentApiSwap {
public:
    ApartmentApiSwap() : m_saved(Jobs::JobThreadApartmentApi()) {}
    ~ApartmentApiSwap() { Jobs::JobThreadApartmentApi() = m_saved; }
    Jobs::JobApartmentApi& Api() { return Jobs::JobThreadApartmentApi(); }

private:
    Jobs::JobApartmentApi m_saved;
};

HRESULT WINAPI FailingCoInitialize(LPVOID)
{
    return E_OUTOFMEMORY;
}

const HRESULT kWaitFailure = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);

HRESULT WINAPI FailingWait(DWORD, DWORD, ULONG, LPHANDLE, LPDWORD)
{
    return kWaitFailure;
}

// A sink of the job's events that accepts every call; it lives on the caller's stack.
class JobSink : public IDispatch {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, DIID__IWelkoUpdaterJobEvents))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(::InterlockedDecrement(&m_refs)); }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return S_OK;
    }

private:
    LONG m_refs = 0;
};

HRESULT MakeJob(ATL::CComPtr<IWelkoUpdaterJob>& job)
{
    ATL::CComObject<CBitsDownloadJob>* object = nullptr;
    const HRESULT hr = ATL::CComObject<CBitsDownloadJob>::CreateInstance(&object);
    if (SUCCEEDED(hr)) job = object;
    return hr;
}

std::wstring ErrorDescription()
{
    ATL::CComPtr<IErrorInfo> info;
    if (::GetErrorInfo(0, &info) != S_OK || !info) return std::wstring();
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::wstring description = text ? text : L"";
    ::SysFreeString(text);
    return description;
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

class JobWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitialize(nullptr)));
        m_locksBefore = _AtlModule.GetLockCount();
        ASSERT_EQ(S_OK, MakeJob(m_job));
    }
    void TearDown() override
    {
        m_job.Release();
        // A job thread holds its job until it ends.
        EXPECT_TRUE(ModuleLocksBackTo(m_locksBefore)) << "the job never went away";
        ::CoUninitialize();
    }

    UnnameableTempFolder m_tempFolder;
    LONG m_locksBefore = 0;
    ATL::CComPtr<IWelkoUpdaterJob> m_job;
};

TEST_F(JobWorker, SecondStartWhileTheWorkerRunsIsRefusedWhateverTheStoredState)
{
    LogSince log;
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
    LogSince log;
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
    LogSince log;
    HeldWorkerLock held(m_job);
    ASSERT_TRUE(held.Holding());
    ASSERT_EQ(S_OK, m_job->Start());
    {
        ApartmentApiSwap swap;
        swap.Api().coWaitForMultipleHandles = FailingWait;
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
TEST(JobThreadApartment, ThreadThatCannotJoinAnApartmentLetsItsJobGo)
{
    ASSERT_TRUE(SUCCEEDED(::CoInitialize(nullptr)));
    UnnameableTempFolder tempFolder;
    struct Case {
        const char* thread;
        bool worker;
    };
    const Case kCases[] = {{"download worker", true}, {"download event thread", false}};
    for (const auto& c : kCases) {
        const LONG before = _AtlModule.GetLockCount();
        {
            ApartmentApiSwap swap;
            swap.Api().coInitialize = FailingCoInitialize;
            ATL::CComPtr<IWelkoUpdaterJob> job;
            ASSERT_EQ(S_OK, MakeJob(job)) << c.thread;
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
    ::CoUninitialize();
}

TEST(TempPathResult, WhatTheCallGaveForABufferOf260)
{
    struct Case {
        DWORD length;
        DWORD lastError;
        HRESULT expected;
        const char* why;
    };
    const Case kCases[] = {
        {0, ERROR_FILENAME_EXCED_RANGE, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "the call failed"},
        {0, ERROR_SUCCESS, E_FAIL, "a failure that left no error is still a failure"},
        {9, ERROR_SUCCESS, S_OK, "C:\\Temp\\ was written"},
        {259, ERROR_SUCCESS, S_OK, "the longest name that fits with its NUL"},
        {260, ERROR_SUCCESS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "no room for the NUL"},
        {261, ERROR_SUCCESS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "the size a longer name needs"},
        {32767, ERROR_SUCCESS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "a name far too long"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.expected, Jobs::TempPathResult(c.length, MAX_PATH, c.lastError)) << c.why;
}

}  // namespace
