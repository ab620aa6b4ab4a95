// Runs the downloaded installer. On a worker thread the job checks that the file exists, holds it,
// checks on the held file that it is not older than the installed client and that it carries the
// maker's valid signature, then starts it with full rights on the console user's desktop (as that
// user when an administrator, else as LocalSystem) and schedules the file for deletion at the next
// restart. It does not wait for the installer; its state is the outcome. A file it refused (or
// could not start) is deleted at once; one that ran goes once its process has ended
// (jobs/InstallerClaim.h), with the temporary folder made for it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "jobs/ClientVersion.h"
#include "jobs/InstallerClaim.h"
#include "jobs/JobIds.h"
#include "jobs/UpdaterJob.h"
#include "platform/atl/CComBSTR.h"
#include "platform/system/ScopedHolder.h"

class CLaunchInstallerJob : public CUpdaterJob<CLaunchInstallerJob, &CLSID_LaunchInstallerJob> {
public:
    // IWelkoUpdaterJob
    STDMETHOD(Start)() override;
    STDMETHOD(Cancel)() override;
    STDMETHOD(Complete)() override;
    STDMETHOD(get_FileName)(BSTR* pValue) override;
    STDMETHOD(put_FileName)(BSTR value) override;
    STDMETHOD(get_Parameters)(BSTR* pValue) override;
    STDMETHOD(put_Parameters)(BSTR value) override;

    // Start with the claim on the machine's one installer that the install request already holds
    // (Start itself takes one; an empty claim here makes it take one too).
    HRESULT StartClaimed(Jobs::InstallerClaim claim);

    // True while the state is JobState_Running or a worker still runs (a Cancel lets go of a run
    // without ending it).
    bool IsRunning() const;

    // Waits, delivering this apartment's calls meanwhile, for the verdict on the version of the
    // installer that the run started last checks: S_OK as soon as the version has passed (the run
    // goes on with the signature checks and the launch), or the run's failure once it has ended
    // without passing (an installer older than the installed client: 0x80040201; one that is missing
    // or has no version: its error). E_UNEXPECTED when no run was started.
    HRESULT WaitForVersionVerdict();

    // What a run started and read, for the record of the last install.
    struct LaunchedInstaller {
        System::ScopedHandle process;
        DWORD processId = 0;
        std::wstring tempFolder;  // made for the LocalSystem route
        FileVersion version;      // the installer's, once read
        bool versionRead = false;
    };
    // The checks and the launch, in order; the run's HRESULT. versionPassed, when given, is called
    // once the installer's version has passed, before the signature checks.
    static HRESULT RunInstaller(const wchar_t* path, const wchar_t* parameters, LaunchedInstaller& launched,
                                const std::function<void()>& versionPassed = nullptr);

private:
    struct WorkerStart;
    struct VersionVerdict;

    bool IsWorkerRunning() const;
    HRESULT StartWorkerThread(Jobs::InstallerClaim claim);
    static DWORD WINAPI WorkerThreadProc(void* parameter);
    static HRESULT RunWorkerThread(WorkerStart& start);

    ATL::CComBSTR m_bstrFileName;
    ATL::CComBSTR m_bstrParameters;
    System::ScopedHandle m_hWorkerThread;
    DWORD m_dwWorkerThreadId = 0;
    // The verdict of the run started last, shared with its worker.
    std::shared_ptr<VersionVerdict> m_verdict;
};
