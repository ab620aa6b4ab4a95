// Runs the downloaded installer. On a worker thread the job checks that the file exists and
// carries the maker's valid signature, then starts it with full rights on the console user's
// desktop (as that user when an administrator, else as LocalSystem) and schedules the file for
// deletion at the next restart. It does not wait for the installer; its state is the outcome. A
// file it refused (or could not start) is deleted at once; one that ran goes once its process has
// ended (jobs/InstallerClaim.h), with the temporary folder made for it.
#pragma once

#include <windows.h>

#include <string>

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

    // What a run started, for the record of the last install.
    struct LaunchedInstaller {
        System::ScopedHandle process;
        DWORD processId = 0;
        std::wstring tempFolder;  // made for the LocalSystem route
    };
    // The checks and the launch, in order; the run's HRESULT.
    static HRESULT RunInstaller(const wchar_t* path, const wchar_t* parameters, LaunchedInstaller& launched);

private:
    struct WorkerStart;

    bool IsWorkerRunning() const;
    HRESULT StartWorkerThread(Jobs::InstallerClaim claim);
    static DWORD WINAPI WorkerThreadProc(void* parameter);
    static HRESULT RunWorkerThread(WorkerStart& start);

    ATL::CComBSTR m_bstrFileName;
    ATL::CComBSTR m_bstrParameters;
    System::ScopedHandle m_hWorkerThread;
    DWORD m_dwWorkerThreadId = 0;
};
