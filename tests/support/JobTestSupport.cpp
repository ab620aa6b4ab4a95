/*
 * Puts the download job's surroundings into states that are hard to reach by chance: an empty
 * download record, a TMP that is too long, a worker lock held elsewhere, and a stopped BITS
 * service. The first three are objects that undo their change when they end. HeldWorkerLock works
 * with a second thread: the constructor returns once that thread reports the lock or 10 s have
 * passed, so a test checks Holding() before it relies on it.
 */
#include "support/JobTestSupport.h"

#include "jobs/BitsDownloadJob.h"
#include "jobs/DownloadJobRecord.h"
#include "jobs/DownloadWorkerLock.h"
#include "jobs/JobThread.h"
#include "platform/atl/CComObject.h"
#include "platform/system/ScopedCoInitialize.h"
#include "resources/SettingsContract.h"
#include "support/FixedIds.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace TestSupport {

ClearedDownloadRecord::ClearedDownloadRecord()
{
    for (const wchar_t* name :
         {Settings::kBitsJobIdValue, Settings::kBitsJobFileValue, Settings::kBitsJobErrorValue})
        m_values.push_back(
            std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, DownloadJobRecord::kKeyPath, name));
    // The indexes follow the order of the names in the loop above: job id, file, error. Each guard
    // is made before its value is overwritten, so it can put the old one back.
    m_values[0]->SetString(TestIds::kNoJobIdText);
    m_values[1]->SetString(L"");
    m_values[2]->SetDword(0);
}

ClearedDownloadRecord::~ClearedDownloadRecord() = default;

namespace {

class ClearedDownloadRecordEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_record = std::make_unique<ClearedDownloadRecord>(); }
    // Puts the values back while the test run is still ending, and not as late as the destruction
    // of the environment, which googletest owns.
    void TearDown() override { m_record.reset(); }

private:
    std::unique_ptr<ClearedDownloadRecord> m_record;
};

}  // namespace

::testing::Environment* ClearDownloadRecordForTheRun()
{
    return ::testing::AddGlobalTestEnvironment(new ClearedDownloadRecordEnvironment);
}

HRESULT MakeDownloadJob(ATL::CComPtr<IWelkoUpdaterJob>& job)
{
    ATL::CComObject<CBitsDownloadJob>* object = nullptr;
    const HRESULT hr = ATL::CComObject<CBitsDownloadJob>::CreateInstance(&object);
    // A newly created object has no reference yet; this assignment takes the first one, which
    // keeps it alive.
    if (SUCCEEDED(hr)) job = object;
    return hr;
}

UnnameableTempFolder::UnnameableTempFolder()
{
    wchar_t old[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"TMP", old, ARRAYSIZE(old));
    // Where there was no TMP to save, the destructor passes null, which removes the variable
    // again.
    m_existed = length > 0 && length < ARRAYSIZE(old);
    if (m_existed) m_old = old;
    ::SetEnvironmentVariableW(L"TMP", (L"C:\\" + std::wstring(300, L't')).c_str());
}

UnnameableTempFolder::~UnnameableTempFolder()
{
    ::SetEnvironmentVariableW(L"TMP", m_existed ? m_old.c_str() : nullptr);
}

HeldWorkerLock::HeldWorkerLock(IUnknown* job)
{
    // Done on the constructing thread before the other one starts, so m_cookie is in place when
    // Hold reads it.
    m_handedOver = SUCCEEDED(Jobs::HandOverJobDispatch(job, &m_cookie));
    m_held.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_go.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_thread.Reset(::CreateThread(nullptr, 0, Hold, this, 0, nullptr));
    m_holding = m_thread && ::WaitForSingleObject(m_held.Get(), 10000) == WAIT_OBJECT_0;
}

HeldWorkerLock::~HeldWorkerLock()
{
    ::SetEvent(m_go.Get());
    // The call may wait for this apartment: keep delivering while the thread ends.
    PumpUntil([&] { return ::WaitForSingleObject(m_thread.Get(), 0) == WAIT_OBJECT_0; }, 10000);
    // Hold sets m_taken before it tries to take the job, so the registration is revoked here only
    // if that thread never made the attempt.
    if (!m_taken && m_handedOver) Jobs::RevokeJobDispatch(m_cookie);
}

void HeldWorkerLock::LetGoNow()
{
    ::SetEvent(m_go.Get());
}

void HeldWorkerLock::LetGoOnceACallIsDelivered()
{
    // Set before the event is signalled: Hold reads the flag only after its wait on m_go.
    m_callFirst = true;
    ::SetEvent(m_go.Get());
}

DWORD WINAPI HeldWorkerLock::Hold(void* parameter)
{
    auto* self = static_cast<HeldWorkerLock*>(parameter);
    System::ScopedCoInitialize apartment(COINIT_MULTITHREADED);
    {
        // The inner block releases the lock, after any call to the job, while the thread's
        // apartment still exists.
        Jobs::ScopedDownloadWorkerLock lock;
        ::SetEvent(self->m_held.Get());
        ::WaitForSingleObject(self->m_go.Get(), 30000);
        if (self->m_callFirst) {
            ATL::CComPtr<IDispatch> job;
            self->m_taken = true;
            if (SUCCEEDED(Jobs::TakeJobDispatch(self->m_cookie, job, L"test: no job"))) {
                UINT count = 0;
                // The count does not matter. The call returns only once the job's apartment has
                // answered it, and the lock is still held until then.
                job->GetTypeInfoCount(&count);
            }
        }
    }
    return 0;
}

bool RestartBitsHost()
{
    System::ScopedServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return false;
    System::ScopedServiceHandle bits(::OpenServiceW(scm.Get(), L"BITS", SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!bits) return false;
    SERVICE_STATUS status = {};
    // A service that was not running is no failure; the loop below then finds it stopped.
    if (!::ControlService(bits.Get(), SERVICE_CONTROL_STOP, &status) &&
        ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return false;
    for (int i = 0; i < 200; ++i) {
        if (::QueryServiceStatus(bits.Get(), &status) && status.dwCurrentState == SERVICE_STOPPED)
            return true;
        ::Sleep(100);
    }
    return false;
}

}  // namespace TestSupport
