// Runs the downloaded installer. On a worker thread the job checks that the file exists and
// carries the maker's valid signature, then starts it with full rights on the console user's
// desktop (as that user when an administrator, else as LocalSystem) and schedules the file for
// deletion at the next restart. It does not wait for the installer; its state is the outcome.
#pragma once

#include <windows.h>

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

    // True while the state is JobState_Running.
    bool IsRunning() const { return m_state == JobState_Running; }

    // The checks and the launch, in order; the run's HRESULT.
    static HRESULT RunInstaller(const wchar_t* path, const wchar_t* parameters);

private:
    struct WorkerStart;

    HRESULT StartWorkerThread();
    static DWORD WINAPI WorkerThreadProc(void* parameter);
    static HRESULT RunWorkerThread(const WorkerStart& start);

    ATL::CComBSTR m_bstrFileName;
    ATL::CComBSTR m_bstrParameters;
    System::ScopedHandle m_hWorkerThread;
    DWORD m_dwWorkerThreadId = 0;
    DWORD m_dwWorkerCookie = 0;
};
