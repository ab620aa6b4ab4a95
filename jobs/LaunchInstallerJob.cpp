#include "jobs/LaunchInstallerJob.h"

#include <objbase.h>
#include <shlwapi.h>

#include <cwchar>
#include <memory>
#include <string>

#include "Messages.h"
#include "foundation/logging/Logging.h"
#include "jobs/DownloadFolder.h"
#include "jobs/InstallerLaunchApi.h"
#include "jobs/JobThread.h"
#include "foundation/logging/ServiceEvents.h"
#include "platform/atl/CAccessToken.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "security/AccessTokens.h"
#include "security/ProcessLaunch.h"
#include "security/TrustChecks.h"

InstallerLaunchApi& InstallerLaunchCalls()
{
    static InstallerLaunchApi api = {GetConsoleUserToken, IsAdministratorToken,
                                     CreateElevatedProcessAsConsoleUser,
                                     CreateElevatedProcessAsLocalSystemUser};
    return api;
}

namespace {

const wchar_t kNoInterfaceLine[] = L"InstallerJob: failed to get job interface pointer";

void ReportInvalidSignature(const wchar_t* path)
{
    const wchar_t* strings[] = {path};
    Logging::ReportServiceEvent(EVENTLOG_ERROR_TYPE, CATEGORY_UPDATER, MSG_INVALID_SIGNATURE, strings, 1);
}

}  // namespace

// What one worker owns. The strings are copied on the apartment thread when the worker starts, so
// that a put of FileName or Parameters during a run never changes what the run reads.
struct CLaunchInstallerJob::WorkerStart {
    CLaunchInstallerJob* job;
    DWORD cookie;
    std::wstring file;
    std::wstring parameters;
};

STDMETHODIMP CLaunchInstallerJob::Start()
{
    LOG_TRACE(L"InstallerJob: Start");
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    if (state == JobState_Running) return InvalidState();
    RETURN_IF_FAILED(put_State(JobState_Running));
    return StartWorkerThread();
}

STDMETHODIMP CLaunchInstallerJob::Cancel()
{
    LOG_TRACE(L"InstallerJob: Cancel");
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    if (state == JobState_None) return InvalidState();
    RETURN_IF_FAILED(put_State(JobState_None));
    // The worker is not stopped: it runs to its end and sets its outcome as usual.
    m_hWorkerThread.Close();
    return S_OK;
}

STDMETHODIMP CLaunchInstallerJob::Complete()
{
    return E_NOTIMPL;
}

STDMETHODIMP CLaunchInstallerJob::get_FileName(BSTR* pValue)
{
    return CopyOut(m_bstrFileName.m_str, pValue);
}

STDMETHODIMP CLaunchInstallerJob::put_FileName(BSTR value)
{
    return Store(m_bstrFileName, value);
}

STDMETHODIMP CLaunchInstallerJob::get_Parameters(BSTR* pValue)
{
    return CopyOut(m_bstrParameters.m_str, pValue);
}

STDMETHODIMP CLaunchInstallerJob::put_Parameters(BSTR value)
{
    return Store(m_bstrParameters, value);
}

HRESULT CLaunchInstallerJob::StartWorkerThread()
{
    auto start = std::make_unique<WorkerStart>();
    start->job = this;
    start->file = m_bstrFileName.m_str ? m_bstrFileName.m_str : L"";
    start->parameters = m_bstrParameters.m_str ? m_bstrParameters.m_str : L"";
    RETURN_IF_FAILED(Jobs::HandOverJobDispatch(GetUnknown(), &start->cookie));
    m_dwWorkerCookie = start->cookie;
    m_hWorkerThread.Close();
    // The worker has no end event: nothing interrupts a run, so the stop only waits for it.
    const HRESULT hr =
        Jobs::StartJobThread(WorkerThreadProc, start.get(), nullptr, m_hWorkerThread, &m_dwWorkerThreadId);
    if (FAILED(hr)) {
        Jobs::RevokeJobDispatch(m_dwWorkerCookie);
        m_dwWorkerCookie = 0;
        RETURN_HR_LOGGED(hr, L"InstallerJob: failed to start worker thread [0x%x]");
    }
    start.release();  // the thread owns it now
    return S_OK;
}

DWORD WINAPI CLaunchInstallerJob::WorkerThreadProc(void* parameter)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
    LOG_INFO(L"InstallerJob: worker thread started");
    System::ScopedCoInitialize apartment(System::ScopedCoInitialize::Adopt{},
                                         Jobs::EnterJobApartment(start->cookie));
    if (!apartment.Succeeded()) return static_cast<DWORD>(apartment.Result());
    const HRESULT hr = RunWorkerThread(*start);
    apartment.Uninitialize();
    LOG_INFO(L"InstallerJob: worker thread exit [0x%x]", hr);
    return static_cast<DWORD>(hr);
}

HRESULT CLaunchInstallerJob::RunWorkerThread(const WorkerStart& start)
{
    // Holding the marshalled pointer keeps the object alive while this body runs.
    ATL::CComPtr<IDispatch> self;
    RETURN_IF_FAILED(Jobs::TakeJobDispatch(start.cookie, self, kNoInterfaceLine));
    const HRESULT hr = RunInstaller(start.file.c_str(), start.parameters.c_str());
    RETURN_IF_FAILED(Jobs::PutJobProperty(self, L"State", FAILED(hr) ? JobState_Error : JobState_Finished));
    return hr;
}

HRESULT CLaunchInstallerJob::RunInstaller(const wchar_t* path, const wchar_t* parameters)
{
    LOG_TRACE(L"InstallerJob: file=%s params=%s", path, parameters);
    const size_t pathLength = wcslen(path);
    if (pathLength == 0 || pathLength > MAX_PATH || wcslen(parameters) > MAX_PATH) return E_INVALIDARG;

    if (!::PathFileExistsW(path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        RETURN_HR_LOGGED(HResultFromWin32(ERROR_FILE_NOT_FOUND), L"InstallerJob: [%s] not found [0x%x]",
                         path);
    }
    // Both checks, in this order: a tampered file keeps its signer's name, and any publisher's
    // valid signature passes the first.
    if (!VerifyFileSignature(path)) {
        ReportInvalidSignature(path);
        LOG_WARNING(L"InstallerJob: [%s] is not signed.", path);
        return ReportJobError(CLSID_LaunchInstallerJob, IDS_INVALID_SIGNATURE);
    }
    if (!VerifySignerInfo(path, ExpectedSignerName)) {
        ReportInvalidSignature(path);
        LOG_WARNING(L"InstallerJob: [%s] has invalid signature.", path);
        return ReportJobError(CLSID_LaunchInstallerJob, IDS_INVALID_SIGNATURE);
    }

    InstallerLaunchApi& api = InstallerLaunchCalls();
    bool admin = false;
    {
        ATL::CAccessToken token;
        // Nobody at the console may leave no error behind: the run still fails (E_FAIL).
        if (!api.getConsoleUserToken(token))
            RETURN_HR_LOGGED(HResultFromLastError(),
                             L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x%x]");
        RETURN_IF_FAILED(api.isAdministratorToken(token, &admin));
    }
    LOG_INFO(L"InstallerJob: run installer as %s user.", admin ? L"CONSOLE" : L"SYSTEM");
    if (admin) {
        if (!api.createElevatedProcessAsConsoleUser(path, parameters))
            RETURN_HR_LOGGED(HResultFromLastError(),
                             L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x%x]");
    } else if (!api.createElevatedProcessAsLocalSystemUser(path, parameters)) {
        RETURN_HR_LOGGED(HResultFromLastError(),
                         L"InstallerJob: failed to CreateElevatedProcessAsLocalSystemUser [0x%x]");
    }

    // The installer runs from the file now; it goes at the next restart of the machine. A file the
    // service did not put into its own folder is not its to delete, whatever it was given.
    if (!Jobs::IsInDownloadFolder(path)) {
        LOG_WARNING(L"InstallerJob: file %s is outside the download folder; left alone", path);
        return S_OK;
    }
    if (!::MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        RETURN_HR_LOGGED(HResultFromLastError(), L"InstallerJob: failed to move file %s [0x%x]", path);
    }
    return S_OK;
}
