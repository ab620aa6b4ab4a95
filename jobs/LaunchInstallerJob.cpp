#include "jobs/LaunchInstallerJob.h"

#include <objbase.h>
#include <shlwapi.h>

#include <cwchar>
#include <memory>
#include <string>
#include <utility>

#include "Messages.h"
#include "foundation/logging/Logging.h"
#include "jobs/DownloadFolder.h"
#include "jobs/InstallerLaunchApi.h"
#include "jobs/InstallerLeftovers.h"
#include "jobs/JobThread.h"
#include "jobs/LastInstallRecord.h"
#include "foundation/logging/ServiceEvents.h"
#include "platform/atl/CAccessToken.h"
#include "platform/system/HResult.h"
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
const Jobs::JobThreadLines kWorkerLines = {L"InstallerJob: worker thread started",
                                           L"InstallerJob: worker thread exit [0x%x]",
                                           L"InstallerJob: failed to start worker thread [0x%x]"};
constexpr HRESULT kInvalidStateResult = JobErrorResult(IDS_INVALID_STATE);
constexpr HRESULT kInvalidVersionResult = JobErrorResult(IDS_INVALID_VERSION);

void ReportInvalidSignature(const wchar_t* path)
{
    const wchar_t* strings[] = {path};
    Logging::ReportServiceEvent(EVENTLOG_ERROR_TYPE, CATEGORY_UPDATER, MSG_INVALID_SIGNATURE, strings, 1);
}

// The installer's version against the installed client's (unknown counts as 0.0.0.0): S_OK when
// it is not older, 0x80040201 with event 201 when it is. The lines are the install request's, whose
// verdict this is.
HRESULT CheckInstallerVersion(const wchar_t* path, const FileVersion& downloaded)
{
    LOG_DETAIL(L"Updater: [%s] version is %d.%d.%d.%d", path, downloaded.major, downloaded.minor,
               downloaded.build, downloaded.revision);
    FileVersion installed;
    ReadInstalledClientVersion(installed);  // unknown stays 0.0.0.0
    LOG_DETAIL(L"Updater: Welko version is %d.%d.%d.%d", installed.major, installed.minor, installed.build,
               installed.revision);
    if (!IsOlderThanInstalled(downloaded, installed)) return S_OK;
    const wchar_t* strings[] = {path};
    Logging::ReportServiceEvent(EVENTLOG_ERROR_TYPE, CATEGORY_UPDATER, MSG_INVALID_VERSION, strings, 1);
    LOG_WARNING(L"Updater: Welko version is higher.");
    return kInvalidVersionResult;
}

bool EndsWith(const std::wstring& text, const std::wstring& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The parameters of an installer that must show no UI: a closing "/SILENT" becomes "/QUIET", and
// "/QUIET" is added when neither switch is there.
std::wstring QuietParameters(const std::wstring& parameters)
{
    const std::wstring silent = L"/SILENT";
    const std::wstring quiet = L"/QUIET";
    if (EndsWith(parameters, silent)) return parameters.substr(0, parameters.size() - silent.size()) + quiet;
    if (EndsWith(parameters, quiet)) return parameters;
    return parameters.empty() ? quiet : parameters + L" " + quiet;
}

HRESULT MakeInstallerTempFolder(std::wstring& folder)
{
    std::wstring temp;
    RETURN_IF_FAILED(Jobs::GetTempFolder(temp));
    return Jobs::MakeInstallerTempFolder(temp, folder);
}

}  // namespace

// Given once by a run's worker: as soon as the version has passed, or as the run ends without
// passing it.
struct CLaunchInstallerJob::VersionVerdict {
    System::ScopedHandle given{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    LONG giving = 0;
    HRESULT result = S_OK;  // read once given is signalled
    // The run's thread, for the apartment thread alone.
    System::ScopedHandle worker;

    void Give(HRESULT hr)
    {
        if (::InterlockedCompareExchange(&giving, 1, 0) != 0) return;
        result = hr;
        ::SetEvent(given.Get());
    }
};

// What one worker owns. The strings are copied on the apartment thread when the worker starts, so
// that a put of FileName or Parameters during a run never changes what the run reads.
struct CLaunchInstallerJob::WorkerStart {
    CLaunchInstallerJob* job;
    DWORD cookie;
    std::wstring file;
    std::wstring parameters;
    Jobs::InstallerClaim claim;
    std::shared_ptr<VersionVerdict> verdict;
};

STDMETHODIMP CLaunchInstallerJob::Start()
{
    return StartClaimed(Jobs::InstallerClaim());
}

HRESULT CLaunchInstallerJob::StartClaimed(Jobs::InstallerClaim claim)
{
    LOG_TRACE(L"InstallerJob: Start");
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    // The stored state alone does not tell: after a Cancel the run goes on with the state at None.
    if (state == JobState_Running || IsWorkerRunning()) return InvalidState();
    if (!claim.Held()) claim = Jobs::ClaimInstaller();
    if (!claim.Held()) {
        LOG_WARNING(L"InstallerJob: another installer is still running [0x%x]", kInvalidStateResult);
        return InvalidState();
    }
    RETURN_IF_FAILED(put_State(JobState_Running));
    const HRESULT hr = StartWorkerThread(std::move(claim));
    // A run that never began leaves the job as it was, or every later request would find it running.
    if (FAILED(hr)) put_State(state);
    return hr;
}

bool CLaunchInstallerJob::IsRunning() const
{
    return m_state == JobState_Running || IsWorkerRunning();
}

HRESULT CLaunchInstallerJob::WaitForVersionVerdict()
{
    // Its own reference: a call delivered during the wait may start the next run.
    const std::shared_ptr<VersionVerdict> verdict = m_verdict;
    if (!verdict) return E_UNEXPECTED;
    // The worker's first calls reach into this apartment: the wait delivers them.
    RETURN_IF_FAILED(Jobs::WaitInApartment(verdict->given.Get(), INFINITE));
    // A run that ended before its version passed is over only with its thread, which gives the
    // verdict as its last step: the request that comes next then finds the job free, as it would
    // had the job never run.
    if (FAILED(verdict->result) && verdict->worker)
        RETURN_IF_FAILED(Jobs::WaitInApartment(verdict->worker.Get(), INFINITE));
    return verdict->result;
}

bool CLaunchInstallerJob::IsWorkerRunning() const
{
    return m_hWorkerThread && ::WaitForSingleObject(m_hWorkerThread.Get(), 0) == WAIT_TIMEOUT;
}

STDMETHODIMP CLaunchInstallerJob::Cancel()
{
    LOG_TRACE(L"InstallerJob: Cancel");
    EnumJobState state = JobState_None;
    RETURN_IF_FAILED(get_State(&state));
    if (state == JobState_None) return InvalidState();
    RETURN_IF_FAILED(put_State(JobState_None));
    // The worker is not stopped: it runs to its end and sets its outcome as usual. Its handle stays,
    // so that Start knows the run still goes on.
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

HRESULT CLaunchInstallerJob::StartWorkerThread(Jobs::InstallerClaim claim)
{
    auto start = std::make_unique<WorkerStart>();
    // Shared with the worker: this thread reads it after the worker has given it.
    std::shared_ptr<VersionVerdict> verdict = std::make_shared<VersionVerdict>();
    RETURN_LAST_ERROR_IF(!verdict->given);
    start->verdict = verdict;
    start->claim = std::move(claim);
    start->job = this;
    start->file = m_bstrFileName.m_str ? m_bstrFileName.m_str : L"";
    start->parameters = m_bstrParameters.m_str ? m_bstrParameters.m_str : L"";
    Jobs::JobThreadLaunch launch(kWorkerLines, &start->cookie);
    RETURN_IF_FAILED(launch.HandOver(GetUnknown()));
    m_hWorkerThread.Close();
    // The worker has no end event: nothing interrupts a run, so the stop only waits for it.
    RETURN_IF_FAILED(
        launch.Start(WorkerThreadProc, start.get(), nullptr, m_hWorkerThread, &m_dwWorkerThreadId));
    start.release();  // the thread owns it now, and may already have ended
    HANDLE worker = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), m_hWorkerThread.Get(), ::GetCurrentProcess(), &worker,
                          SYNCHRONIZE, FALSE, 0))
        verdict->worker.Reset(worker);
    m_verdict = std::move(verdict);
    return S_OK;
}

DWORD WINAPI CLaunchInstallerJob::WorkerThreadProc(void* parameter)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
    const DWORD exitCode = Jobs::RunJobThread(
        kWorkerLines, start->cookie, [&start]() -> Jobs::JobThreadEnd { return RunWorkerThread(*start); });
    // A run that ended before its version passed: the request that waits for the verdict learns the
    // failure once the run is recorded and the claim is over, so that its caller may try again at once.
    start->claim = Jobs::InstallerClaim();
    start->verdict->Give(static_cast<HRESULT>(exitCode));
    return exitCode;
}

HRESULT CLaunchInstallerJob::RunWorkerThread(WorkerStart& start)
{
    // Holding the marshalled pointer keeps the object alive while this body runs.
    ATL::CComPtr<IDispatch> self;
    RETURN_IF_FAILED(Jobs::TakeJobDispatch(start.cookie, self, kNoInterfaceLine));
    LaunchedInstaller launched;
    VersionVerdict& verdict = *start.verdict;
    const HRESULT hr = RunInstaller(start.file.c_str(), start.parameters.c_str(), launched,
                                    [&verdict] { verdict.Give(S_OK); });
    std::wstring versionText;
    if (launched.versionRead) {
        const FileVersion& version = launched.version;
        versionText = Jobs::VersionText(version.major, version.minor, version.build, version.revision);
    }
    // Recorded before the file may go: a start after this process names what to clean up.
    Jobs::RecordInstallAttempt(start.file, versionText, hr, launched.processId, launched.tempFolder);
    if (launched.process) {
        // The claim ends here; a started installer keeps the machine's one place until it has
        // ended, and what it leaves goes then.
        start.claim.KeepInstaller(std::move(launched.process), start.file, launched.tempFolder);
    } else {
        Jobs::RemoveInstallerTempFolder(launched.tempFolder);
        // Refused (its version, its signature or its signer), or never started: the download was
        // taken for this run, so nothing else will ever ask for the file. A run that started one
        // without its handle leaves the file to the restart.
        if (FAILED(hr)) Jobs::DiscardInstaller(start.file);
    }
    RETURN_IF_FAILED(Jobs::PutJobProperty(self, L"State", FAILED(hr) ? JobState_Error : JobState_Finished));
    return hr;
}

HRESULT CLaunchInstallerJob::RunInstaller(const wchar_t* path, const wchar_t* parameters,
                                          LaunchedInstaller& launched,
                                          const std::function<void()>& versionPassed)
{
    LOG_TRACE(L"InstallerJob: file=%s params=%s", path, parameters);
    const size_t pathLength = wcslen(path);
    if (pathLength == 0 || pathLength > MAX_PATH || wcslen(parameters) > MAX_PATH) return E_INVALIDARG;

    if (!::PathFileExistsW(path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        RETURN_HR_LOGGED(HResultFromWin32(ERROR_FILE_NOT_FOUND), L"InstallerJob: [%s] not found [0x%x]",
                         path);
    }
    // Held from before the first check until the installer has started: nobody may write, replace,
    // rename or delete the file meanwhile, so the file that runs is the file that was checked.
    System::ScopedFileHandle held(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) RETURN_HR_LOGGED(HResultFromLastError(), L"InstallerJob: failed to open [%s] [0x%x]", path);

    // The version first, as the request always refused an older installer before anything else
    // looked at it.
    if (!ReadFileVersion(path, launched.version))
        RETURN_HR_LOGGED(HResultFromLastError(), L"Updater: failed to read file version [0x%x]");
    launched.versionRead = true;
    RETURN_IF_FAILED(CheckInstallerVersion(path, launched.version));
    if (versionPassed) versionPassed();

    // Both signature checks, in this order: a tampered file keeps its signer's name, and any
    // publisher's valid signature passes the first.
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
    // One fetch serves the administrator test and the launch: a user who logs on at the console
    // in between never gets an installer with a token that was not tested.
    ATL::CAccessToken token;
    // Nobody at the console may leave no error behind: the run still fails (E_FAIL).
    if (!api.getConsoleUserToken(token))
        RETURN_HR_LOGGED(HResultFromLastError(),
                         L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x%x]");
    bool admin = false;
    RETURN_IF_FAILED(api.isAdministratorToken(token, &admin));
    LOG_INFO(L"InstallerJob: run installer as %s user.", admin ? L"CONSOLE" : L"SYSTEM");
    if (admin) {
        if (!api.createElevatedProcessAsConsoleUser(token, path, parameters, &launched.process))
            RETURN_HR_LOGGED(HResultFromLastError(),
                             L"InstallerJob: failed to CreateElevatedProcessAsConsoleUser [0x%x]");
    } else {
        // A LocalSystem window on a standard user's desktop (its file dialogs, its help links) would
        // let that user start programs as LocalSystem; and LocalSystem's own TEMP is the machine's,
        // which standard users can write, so a helper the installer unpacks there could be planted.
        const std::wstring quiet = QuietParameters(parameters);
        if (quiet != parameters)
            LOG_INFO(L"InstallerJob: as LocalSystem without UI: params=%s", quiet.c_str());
        const HRESULT tempResult = MakeInstallerTempFolder(launched.tempFolder);
        if (FAILED(tempResult))
            RETURN_HR_LOGGED(tempResult,
                             L"InstallerJob: failed to make the installer's temporary folder [0x%x]");
        if (!api.createElevatedProcessAsLocalSystemUser(path, quiet.c_str(), launched.tempFolder.c_str(),
                                                        &launched.process))
            RETURN_HR_LOGGED(HResultFromLastError(),
                             L"InstallerJob: failed to CreateElevatedProcessAsLocalSystemUser [0x%x]");
    }
    if (launched.process) launched.processId = ::GetProcessId(launched.process.Get());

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
