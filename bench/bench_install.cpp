// From InstallUpdate to the installer's first instruction, against the least the same work costs
// in one process: the signature check of the same file (WinVerifyTrust, through the service's own
// VerifyFileSignature) and CreateProcess of it. The installer is the signed test installer, which
// writes the performance counter of its first instruction into its report; both figures end there,
// so the start of a process counts in both alike.
//
// Each round downloads the installer afresh through the service (not timed), then times one
// InstallUpdate and, on the file the service just started, the one-process baseline. Runs in a
// throwaway prefix that bench/install.sh prepares: the product registered as the
// service, its update address pointing at the local update server that serves the signed test
// installer, the test root trusted, no installed client recorded.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "jobs/LaunchInstallerJob.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "resources/SettingsContract.h"
#include "security/TrustChecks.h"
#include "bench/support/BenchFigures.h"

using Bench::Median;

namespace {

const int kRounds = 10;  // after one warm-up round
using Settings::kLastInstallKey;
using Settings::kSettingsKey;

std::wstring ReadString(const wchar_t* key, const wchar_t* name)
{
    wchar_t value[MAX_PATH + 1] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

DWORD ReadDword(const wchar_t* key, const wchar_t* name)
{
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

// The "started at" counter of the installer's report beside file, waiting for it at most 30 s.
bool WaitForStart(const std::wstring& file, LONGLONG* started)
{
    const std::wstring report = file + L".received.txt";
    const DWORD begin = ::GetTickCount();
    while (::GetTickCount() - begin < 30000) {
        System::ScopedFileHandle handle(::CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle) {
            char text[8192] = {};
            DWORD read = 0;
            if (::ReadFile(handle.Get(), text, sizeof(text) - 1, &read, nullptr)) {
                const char* at = strstr(text, "started at: ");
                if (at) {
                    *started = _atoi64(at + 12);
                    return true;
                }
            }
        }
        ::Sleep(1);
    }
    return false;
}

// The time from the counter value begin to the first instruction of the installer started on file,
// in ms; E_FAIL when its report did not come within 30 s.
HRESULT MsToStart(const std::wstring& file, LONGLONG begin, double* ms)
{
    LONGLONG started = 0;
    if (!WaitForStart(file, &started)) return E_FAIL;
    *ms = static_cast<double>(started - begin) * 1000.0 / Bench::CounterFrequency();
    return S_OK;
}

// Waits (at most 30 s) until the process the service started last has ended: the service starts
// no installer while one runs.
void WaitForLastInstaller()
{
    const DWORD pid = ReadDword(kLastInstallKey, Settings::kLastInstallProcessIdValue);
    if (pid == 0) return;
    System::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process) ::WaitForSingleObject(process.Get(), 30000);
}

// A fresh download through the service, waited for (at most 60 s) by polling its state.
HRESULT Download(IWelkoUpdater* updater, std::wstring* file)
{
    RETURN_IF_FAILED(updater->BeginDownload());
    const DWORD begin = ::GetTickCount();
    EnumJobState state = JobState_Running;
    while (::GetTickCount() - begin < 60000) {
        RETURN_IF_FAILED(updater->get_DownloadState(&state));
        if (state == JobState_Finished || state == JobState_Error) break;
        ::Sleep(20);
    }
    if (state != JobState_Finished) return E_FAIL;
    *file = ReadString(kSettingsKey, Settings::kBitsJobFileValue);
    return file->empty() ? E_FAIL : S_OK;
}

// The service's road: InstallUpdate until the installer's first instruction, in ms.
HRESULT TimeService(IWelkoUpdater* updater, const std::wstring& file, double* ms)
{
    const LONGLONG begin = Bench::CounterNow();
    RETURN_IF_FAILED(updater->InstallUpdate(VARIANT_FALSE));
    return MsToStart(file, begin, ms);
}

// The same file checked and started in this process, in ms: with the creation flags as given.
HRESULT TimeBaseline(const std::wstring& file, DWORD flags, double* ms)
{
    const std::wstring report = file + L".received.txt";
    ::DeleteFileW(report.c_str());
    std::wstring commandLine = L"\"" + file + L"\" /LANG=en /QUIET";
    const LONGLONG begin = Bench::CounterNow();
    if (!VerifyFileSignature(file.c_str())) return E_FAIL;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &startup, &created))
        return HResultFromLastError();
    System::ScopedHandle process(created.hProcess);
    System::ScopedHandle thread(created.hThread);
    RETURN_IF_FAILED(MsToStart(file, begin, ms));
    ::WaitForSingleObject(process.Get(), 30000);
    return S_OK;
}

// The launch job's checks and launch of the same file in this process, in ms.
HRESULT TimeLaunchJob(const std::wstring& file, double* ms)
{
    const std::wstring report = file + L".received.txt";
    ::DeleteFileW(report.c_str());
    CLaunchInstallerJob::LaunchedInstaller launched;
    const LONGLONG begin = Bench::CounterNow();
    RETURN_IF_FAILED(CLaunchInstallerJob::RunInstaller(file.c_str(), L"/LANG=en /QUIET", launched));
    RETURN_IF_FAILED(MsToStart(file, begin, ms));
    if (launched.process) ::WaitForSingleObject(launched.process.Get(), 30000);
    return S_OK;
}

void Print(const char* label, const std::vector<double>& rounds)
{
    const Bench::Spread spread = Bench::SpreadOf(rounds);
    printf("  %-58s %8.2f ms   (%.2f..%.2f)\n", label, spread.median, spread.low, spread.high);
}

}  // namespace

int main()
{
    System::ScopedCoInitialize com;
    if (!com.Succeeded()) return 1;
    ATL::CComPtr<IWelkoUpdater> updater;
    HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                    reinterpret_cast<void**>(&updater));
    if (FAILED(hr)) {
        printf("activation failed [0x%lx]\n", static_cast<unsigned long>(hr));
        return 1;
    }
    printf("(5) from InstallUpdate to the installer's first instruction, median of %d rounds after one\n",
           kRounds);
    std::vector<double> service;
    std::vector<double> baseline;
    std::vector<double> consoleBaseline;
    std::vector<double> launchJob;
    for (int round = 0; round <= kRounds && SUCCEEDED(hr); ++round) {
        std::wstring file;
        WaitForLastInstaller();
        hr = Download(updater, &file);
        double serviceMs = 0;
        double baselineMs = 0;
        double consoleMs = 0;
        double launchMs = 0;
        if (SUCCEEDED(hr)) hr = TimeService(updater, file, &serviceMs);
        if (SUCCEEDED(hr)) {
            WaitForLastInstaller();
            hr = TimeBaseline(file, 0, &baselineMs);
        }
        if (SUCCEEDED(hr)) hr = TimeBaseline(file, CREATE_NEW_CONSOLE, &consoleMs);
        if (SUCCEEDED(hr)) hr = TimeLaunchJob(file, &launchMs);
        if (SUCCEEDED(hr) && round > 0) {
            service.push_back(serviceMs);
            baseline.push_back(baselineMs);
            consoleBaseline.push_back(consoleMs);
            launchJob.push_back(launchMs);
        }
    }
    if (FAILED(hr)) {
        printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
        return 1;
    }
    Print("InstallUpdate through the service", service);
    Print("VerifyFileSignature + CreateProcess in one process", baseline);
    Print("the same with CREATE_NEW_CONSOLE, as the launch starts it", consoleBaseline);
    Print("the launch job's checks and launch in one process", launchJob);
    printf("  %-58s %8.2f\n", "service / one process", Median(service) / Median(baseline));
    printf("  %-58s %8.2f\n", "service / one process with a new console",
           Median(service) / Median(consoleBaseline));
    printf("  %-58s %8.2f ms\n", "the road to the job (service less the job in one process)",
           Median(service) - Median(launchJob));
    return 0;
}
