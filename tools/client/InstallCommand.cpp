// welko-client install: asks the service to install the finished download, says whether the
// installer was started, and follows it for a while: how it ended, and whether it replaced the
// service the client was talking to.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/system/ScopedHolder.h"
#include "tools/client/ClientCommon.h"

namespace Client {

namespace {

std::wstring VersionOf(const std::wstring& path)
{
    if (path.empty()) return L"unknown";
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<BYTE> block(size ? size : 1);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!size || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return L"unknown";
    wchar_t text[64];
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return text;
}

// True once path stands in PendingFileRenameOperations: the service schedules the installer's
// deletion only after it has started it.
bool IsMarkedForDeletion(const std::wstring& path)
{
    DWORD bytes = 0;
    const wchar_t* key = L"System\\CurrentControlSet\\Control\\Session Manager";
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr,
                       nullptr, &bytes) != ERROR_SUCCESS)
        return false;
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr,
                       data.data(), &bytes) != ERROR_SUCCESS)
        return false;
    const size_t chars = bytes / sizeof(wchar_t);
    for (size_t at = 0; at < chars;) {
        const std::wstring entry(&data[at]);
        if (entry.size() >= path.size() &&
            _wcsicmp(entry.c_str() + entry.size() - path.size(), path.c_str()) == 0)
            return true;
        at += entry.size() + 1;
    }
    return false;
}

// How long the client follows an installer it saw start. A quiet setup of the client is done in
// seconds; one with its window waits for a person, and is left to run on its own after this.
constexpr DWORD kFollowInstallerMs = 60000;

void SayServiceReplaced()
{
    Out(L"the service this client was talking to went away: the installer stopped it to replace its "
        L"files, as an upgrade of the client does; COM starts the new one at the next request\n");
}

// Follows the started installer until it ends or the bound passes. The client's connection to the
// service ends on purpose when the setup stops the service that started it, so that is said as
// what it is, never as a failure. Without the right to see the installer's process (an elevated
// installer on a client that is not), there is nothing more to say.
void FollowInstaller(IWelkoUpdater* updater, DWORD processId)
{
    System::ScopedHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return;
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
    for (;;) {
        checkService();
        if (::WaitForSingleObject(process.Get(), 250) == WAIT_OBJECT_0) break;
        if (::GetTickCount() - start > kFollowInstallerMs) {
            Out(L"the installer still runs (process %lu); it goes on by itself\n", processId);
            return;
        }
    }
    checkService();
    DWORD code = 0;
    if (::GetExitCodeProcess(process.Get(), &code))
        Out(L"the installer ended with exit code %lu\n", code);
}

}  // namespace

int RunInstall(IWelkoUpdater* updater, bool showUI)
{
    // What the service will take, read beforehand: it forgets the file once it accepts the request.
    const std::wstring file = ReadMachineString(kSettingsKey, L"BitsJobFile");
    const std::wstring installed = ReadMachineString(L"Software\\Welko\\Phone", L"WelkoPath");
    const LastInstall before = ReadLastInstall();
    const HRESULT hr = updater->InstallUpdate(showUI ? VARIANT_TRUE : VARIANT_FALSE);
    if (hr == static_cast<HRESULT>(0x80040202)) {
        Err(L"nothing to install: no download has finished yet.\n"
            L"  Next: run \"welko-client download\" first; \"welko-client status\" shows where it stands.\n");
        return Exit_NothingDownloaded;
    }
    if (hr == static_cast<HRESULT>(0x80040201)) {
        Err(L"refused: the downloaded installer (version %ls) is older than the installed client (version "
            L"%ls).\n"
            L"  Next: nothing to do on this machine; the update server offers no newer installer.\n",
            VersionOf(file).c_str(), VersionOf(installed).c_str());
        return Exit_OlderThanInstalled;
    }
    if (IsServerGone(hr)) {
        // The installer can stop the service before the request's answer has come back.
        const LastInstall last = ReadLastInstall();
        if (last.present && !(last == before) && last.result == S_OK) {
            Out(L"started: the installer runs on the console user's desktop with %ls (process %lu)\n",
                showUI ? L"its progress window" : L"no window", last.processId);
            SayServiceReplaced();
            return Exit_Ok;
        }
    }
    if (FAILED(hr)) {
        Err(L"the install request failed: %ls.\n", DescribeFailure(hr).c_str());
        return IsServerGone(hr) ? Exit_ServiceUnavailable : Exit_Failed;
    }
    Out(L"the service checks the installer %ls (version %ls)...\n", file.c_str(), VersionOf(file).c_str());
    // The request returns once the service's installer job runs. The job records how its launch
    // ended (HKLM\Software\Welko\Updater\LastInstall), and marks the file for deletion at the next
    // restart right after it started the installer: either says what happened.
    const DWORD start = ::GetTickCount();
    for (;;) {
        const LastInstall last = ReadLastInstall();
        if (last.present && !(last == before)) {
            if (last.result == S_OK) {
                Out(L"started: the installer runs on the console user's desktop with %ls (process %lu); its "
                    L"file "
                    L"goes at the next restart\n",
                    showUI ? L"its progress window" : L"no window", last.processId);
                FollowInstaller(updater, last.processId);
                return Exit_Ok;
            }
            if (last.result == 0x80040200) {
                Err(L"not started: the installer's signature was not accepted (%ls).\n"
                    L"  Next: do not run that file; the Application event log (source WelkoUpdate, event "
                    L"200)\n"
                    L"  names it and the debug log says which check failed; \"welko-client download\" "
                    L"fetches\n"
                    L"  it again.\n",
                    last.file.c_str());
                return Exit_NotStarted;
            }
            Err(L"not started: the service could not start the installer %ls: %ls.\n"
                L"  Next: the debug log (LogLevel 4) shows the launch; \"welko-client download\" fetches "
                L"the\n"
                L"  installer again.\n",
                last.file.c_str(), ErrorText(last.result).c_str());
            return Exit_NotStarted;
        }
        if (IsMarkedForDeletion(file)) {
            Out(L"started: the installer runs on the console user's desktop with %ls; its file goes at the "
                L"next "
                L"restart\n",
                showUI ? L"its progress window" : L"no window");
            return Exit_Ok;
        }
        if (::GetTickCount() - start > 30000) {
            Err(L"not known: the service has not said within 30 s whether it started the installer.\n"
                L"  Next: \"welko-client status\" shows the last install once the service records it; the\n"
                L"  debug log (LogLevel 4) and the Application event log say what it did.\n");
            return Exit_Failed;
        }
        ::Sleep(100);
    }
}

}  // namespace Client
