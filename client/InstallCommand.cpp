// welko-client install: asks the service to install the finished download, says whether the
// installer was started, and follows it for a while: how it ended, and whether it replaced the
// service the client was talking to.
#include <windows.h>

#include <cstdio>
#include <string>

#include "ServiceLib.h"
#include "platform/system/ScopedHolder.h"
#include "platform/system/UpdateBaseUrlSetting.h"
#include "client/ClientCommon.h"

namespace Client {

namespace {

std::wstring VersionOf(const std::wstring& path)
{
    const std::wstring version = FileVersionOf(path);
    return version.empty() ? L"unknown" : version;
}

constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);
constexpr HRESULT kInvalidVersion = static_cast<HRESULT>(0x80040201);
constexpr HRESULT kInvalidSignature = static_cast<HRESULT>(0x80040200);

// The codes with which reading a file's version fails when the file is no program at all: an error
// page or a body cut short that BITS reported as transferred.
bool IsNotAProgram(HRESULT hr)
{
    switch (static_cast<unsigned long>(hr)) {
        case 0x8007000B:  // ERROR_BAD_FORMAT
        case 0x800700C1:  // ERROR_BAD_EXE_FORMAT
        case 0x80070714:  // ERROR_RESOURCE_DATA_NOT_FOUND
        case 0x80070715:  // ERROR_RESOURCE_TYPE_NOT_FOUND
        case 0x80070716:  // ERROR_RESOURCE_NAME_NOT_FOUND
        case 0x80070717:  // ERROR_RESOURCE_LANG_NOT_FOUND
            return true;
        default:
            return false;
    }
}

void SayServiceReplaced()
{
    Out(L"the service this client was talking to went away: the installer stopped it to replace its "
        L"files, as an upgrade of the client does; COM starts the new one at the next request\n");
}

std::wstring SizeText(ULONGLONG size, bool known)
{
    return known ? std::to_wstring(size) + L" bytes" : std::wstring(L"size unknown");
}

int SayNotASetup(const std::wstring& file, ULONGLONG size, bool sizeKnown, const std::wstring& why,
                 const InstallOptions& options)
{
    Err(L"the downloaded file is not a setup program (%ls, %ls): %ls; an error page or a body cut short\n"
        L"  that BITS took for a finished download. The service has dropped it: the next check starts "
        L"afresh.%ls\n"
        L"  Next: check what the update server answers at its address; \"welko-client update\" tries "
        L"again.\n",
        file.c_str(), SizeText(size, sizeKnown).c_str(), why.c_str(), BaseUrlNote().c_str());
    return options.afterCheck ? FailureCodeAfterCheck(Exit_RetryLater) : Exit_NotStarted;
}

// The setup's own record of the run the service started (its ProcessId is the launch's), complete
// once that id is there.
bool IsRecordOf(const LastSetup& setup, DWORD processId, const LastSetup& before)
{
    if (!setup.present || setup.processId != processId) return false;
    // A record left by an earlier run whose process had the same id is not this run's.
    return !(before.present && before.processId == processId && before.time == setup.time &&
             before.result == setup.result);
}

int ReportSetup(const LastSetup& setup)
{
    const int code = SetupResultExitCode(setup.result);
    const std::wstring log = setup.logPath.empty() ? DefaultSetupLogPath() : setup.logPath;
    const std::wstring versions =
        (setup.fromVersion.empty() ? std::wstring(L"(none)") : setup.fromVersion) + L" -> " + setup.toVersion;
    if (code == Exit_Ok) {
        Out(L"the setup ended: %ls (exit code %lu, %ls)\n  log: %ls\n", setup.result.c_str(), setup.exitCode,
            versions.c_str(), log.c_str());
        return code;
    }
    if (code == Exit_InProgress) {
        Err(L"the setup did nothing: another setup was in progress (exit code %lu).\n  log: %ls\n"
            L"  Next: nothing; the next check tries again.\n",
            setup.exitCode, log.c_str());
        return code;
    }
    Err(L"the setup failed: %ls at step \"%ls\" with exit code %lu (%ls).\n  log: %ls\n"
        L"  Next: read that log; the machine keeps version %ls.\n",
        setup.result.c_str(), setup.step.c_str(), setup.exitCode, versions.c_str(), log.c_str(),
        setup.fromVersion.empty() ? L"(none)" : setup.fromVersion.c_str());
    return code;
}

// Follows the started setup until it has recorded its outcome (LastSetup, with this process id) or
// ended without one, bounded. The client's connection to the service ends on purpose when the
// setup stops the service that started it, so that is said as what it is, never as a failure.
int WaitForSetup(IWelkoUpdater* updater, DWORD processId, const LastSetup& before,
                 const InstallOptions& options)
{
    System::ScopedHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    bool serviceGone = false;
    const auto checkService = [&] {
        if (serviceGone) return;
        EnumJobState state = {};
        if (IsServerGone(updater->get_DownloadState(&state))) {
            serviceGone = true;
            SayServiceReplaced();
        }
    };
    const DWORD start = ::GetTickCount();
    DWORD endedAt = 0;
    bool ended = false;
    DWORD exitCode = 0;
    bool exitCodeKnown = false;
    for (;;) {
        checkService();
        const LastSetup setup = ReadLastSetup();
        if (IsRecordOf(setup, processId, before)) return ReportSetup(setup);
        if (!ended && process && ::WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) {
            ended = true;
            endedAt = ::GetTickCount();
            exitCodeKnown = ::GetExitCodeProcess(process.Get(), &exitCode) != FALSE;
        }
        // The record is written before the setup exits; a little grace covers a slow registry flush.
        if (ended && ::GetTickCount() - endedAt > 3000) break;
        if (::GetTickCount() - start > options.setupWaitMs) {
            Err(L"the setup still runs (process %lu) after %lu s; it goes on by itself.\n"
                L"  Next: \"welko-client status\" shows its outcome once it has recorded it.\n",
                processId, options.setupWaitMs / 1000);
            return Exit_TimedOut;
        }
        ::Sleep(250);
    }
    checkService();
    if (!exitCodeKnown) {
        Out(L"the installer ended; its exit code cannot be read and it recorded no outcome\n");
        return Exit_Ok;
    }
    if (exitCode == 0 || exitCode == 3010) {
        Out(L"the installer ended with exit code %lu (it recorded no outcome of its own)\n", exitCode);
        return Exit_Ok;
    }
    Err(L"the installer failed: it ended with exit code %lu and recorded no outcome.\n  log: %ls (if it "
        L"wrote one)\n  Next: read that log; the machine keeps the version it had.\n",
        exitCode, DefaultSetupLogPath().c_str());
    return Exit_SetupFailed;
}

}  // namespace

int FailureCodeAfterCheck(int code)
{
    return System::ReadUpdateBaseUrlSetting().Refused() ? Exit_BaseUrlRejected : code;
}

int RunInstall(IWelkoUpdater* updater, const InstallOptions& options)
{
    const bool showUI = options.showUI;
    // What the service will take, read beforehand: it forgets the file once it accepts the request.
    const std::wstring file = ReadMachineString(kSettingsKey, Settings::kBitsJobFileValue);
    GUID id = GUID_NULL;
    BitsJobFacts job;
    if (ReadRecordedJobId(&id)) job = ReadBitsJob(id);
    const bool sizeKnown = SUCCEEDED(job.lookup);
    const ULONGLONG size = sizeKnown ? job.Size() : 0;
    EnumJobState stateBefore = JobState_None;
    updater->get_DownloadState(&stateBefore);
    const std::wstring installed = InstalledClientPath();
    const LastInstall before = ReadLastInstall();
    const LastSetup setupBefore = ReadLastSetup();
    const HRESULT hr = updater->InstallUpdate(showUI ? VARIANT_TRUE : VARIANT_FALSE);
    if (hr == kInvalidState) {
        if (stateBefore == JobState_Finished && !file.empty()) {
            Err(L"not started: another installer that the service started still runs, or another client's\n"
                L"  install request took the download first.\n"
                L"  Next: nothing; the next check tries again.\n");
            return Exit_InProgress;
        }
        Err(L"nothing to install: no download has finished yet.\n"
            L"  Next: run \"welko-client download\" first; \"welko-client status\" shows where it stands.\n");
        return Exit_NothingDownloaded;
    }
    if (hr == kInvalidVersion) {
        Err(L"refused: the downloaded installer (version %ls) is older than the installed client (version "
            L"%ls).\n"
            L"  Next: nothing to do on this machine; the update server offers no newer installer.\n",
            VersionOf(file).c_str(), VersionOf(installed).c_str());
        return Exit_OlderThanInstalled;
    }
    if (IsNotAProgram(hr)) return SayNotASetup(file, size, sizeKnown, DescribeFailure(hr), options);
    if (IsServerGone(hr)) {
        // The installer can stop the service before the request's answer has come back.
        const LastInstall last = ReadLastInstall();
        if (last.present && !(last == before) && last.result == S_OK) {
            Out(L"started: the installer runs on the console user's desktop with %ls (process %lu)\n",
                showUI ? L"its progress window" : L"no window", last.processId);
            SayServiceReplaced();
            return WaitForSetup(updater, last.processId, setupBefore, options);
        }
    }
    if (FAILED(hr)) {
        Err(L"the install request failed: %ls.\n", DescribeFailure(hr).c_str());
        return IsServerGone(hr) ? Exit_ServiceUnavailable : Exit_Failed;
    }
    Out(L"the service checks the installer %ls...\n", file.c_str());
    // The request returns once the service's installer job runs. The job records how its launch
    // ended (HKLM\Software\Welko\Updater\LastInstall): only a record that differs from the one
    // read before the request is this request's, so that an earlier install's record is never taken
    // for this one's.
    const DWORD start = ::GetTickCount();
    for (;;) {
        const LastInstall last = ReadLastInstall();
        if (last.present && !(last == before)) {
            if (last.result == S_OK) {
                Out(L"started: the installer runs on the console user's desktop with %ls (process %lu); "
                    L"version %ls\n",
                    showUI ? L"its progress window" : L"no window", last.processId,
                    last.version.empty() ? L"unknown" : last.version.c_str());
                return WaitForSetup(updater, last.processId, setupBefore, options);
            }
            if (last.result == static_cast<DWORD>(kInvalidSignature)) {
                if (options.afterCheck)
                    return SayNotASetup(last.file, size, sizeKnown,
                                        L"its signature was not accepted (a cut body breaks it too)",
                                        options);
                Err(L"not started: the installer's signature was not accepted (%ls); %ls.\n"
                    L"  Next: do not run that file; the Application event log (source WelkoUpdate, event "
                    L"200)\n"
                    L"  names it and the debug log says which check failed; \"welko-client download\" "
                    L"fetches\n"
                    L"  it again.\n",
                    last.file.c_str(), SizeText(size, sizeKnown).c_str());
                return Exit_NotStarted;
            }
            if (last.result == static_cast<DWORD>(kInvalidVersion)) {
                Err(L"refused: the downloaded installer (version %ls) is older than the installed client.\n"
                    L"  Next: nothing to do on this machine; the update server offers no newer installer.\n",
                    last.version.c_str());
                return Exit_OlderThanInstalled;
            }
            if (IsNotAProgram(static_cast<HRESULT>(last.result)))
                return SayNotASetup(last.file, size, sizeKnown, ErrorText(last.result), options);
            Err(L"not started: the service could not start the installer %ls: %ls.\n"
                L"  Next: the debug log (LogLevel 4) shows the launch; \"welko-client download\" fetches "
                L"the\n"
                L"  installer again.\n",
                last.file.c_str(), ErrorText(last.result).c_str());
            return Exit_NotStarted;
        }
        if (::GetTickCount() - start > options.recordWaitMs) {
            Err(L"not known: the service has not said within %lu s whether it started the installer.\n"
                L"  Next: \"welko-client status\" shows the last install once the service records it; the\n"
                L"  debug log (LogLevel 4) and the Application event log say what it did.\n",
                options.recordWaitMs / 1000);
            return Exit_Failed;
        }
        ::Sleep(100);
    }
}

}  // namespace Client
