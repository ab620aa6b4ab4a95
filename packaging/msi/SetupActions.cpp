// The custom actions of WelkoSetup-<version>.msi. The package installs nothing of the client
// itself: it carries the signed setup and runs it, so that the machine has one installation and
// one way of updating it, whichever tool put it there. Both actions are deferred and run without
// impersonation (as LocalSystem on Windows), and both read an exit code of the setup family, of
// which there are two sets: the deployment tools' set (0 done, 3010 restart needed, 1602, 1603,
// 1618, 1638, 87) and the older setups' own (0 done, 3 not an administrator, 4 newer installed,
// 5 files in use, 6 registration failed, 7 rolled back, 8 rollback failed). "Done" and "restart
// needed" are success in either; a restart is asked of Windows Installer, which then ends with
// 3010 (with /norestart or REBOOT=ReallySuppress) instead of restarting by itself.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include <string>

#include "platform/system/ScopedHolder.h"

namespace {

struct MsiHandleTraits {
    using Type = MSIHANDLE;
    static Type Invalid() noexcept { return 0; }
    static void Close(Type h) noexcept { ::MsiCloseHandle(h); }
};
using ScopedMsiHandle = System::ScopedHolder<MsiHandleTraits>;

constexpr wchar_t kArpKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Welko";

// Bound of one run of the setup or the uninstaller. Every wait of theirs is bounded (the stop of
// the service, its registration, another setup's turn), so this is only reached by a setup that
// hangs; it is left running and the package fails.
constexpr DWORD kRunWaitMs = 30 * 60 * 1000;

// One line into the package's log (msiexec /l*v).
void Log(MSIHANDLE install, const std::wstring& text)
{
    ScopedMsiHandle record(::MsiCreateRecord(1));
    if (!record) return;
    const std::wstring line = L"WelkoSetupActions: " + text;
    ::MsiRecordSetStringW(record.Get(), 0, line.c_str());
    ::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.Get());
}

std::wstring Property(MSIHANDLE install, const wchar_t* name)
{
    DWORD length = 0;
    wchar_t empty[1] = L"";
    if (::MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return std::wstring();
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    if (::MsiGetPropertyW(install, name, &value[0], &length) != ERROR_SUCCESS) return std::wstring();
    value.resize(length);
    return value;
}

enum class Outcome { Done, RestartNeeded, Failed };

Outcome OutcomeOf(DWORD code)
{
    switch (code) {
        case 0:
            return Outcome::Done;
        case ERROR_SUCCESS_REBOOT_REQUIRED:  // 3010
        case 5:                              // the older setups' "files in use"
            return Outcome::RestartNeeded;
        default:
            return Outcome::Failed;
    }
}

const wchar_t* MeaningOf(DWORD code)
{
    switch (code) {
        case 0:
            return L"done";
        case 3010:
            return L"done, a restart is needed";
        case 5:
            return L"done, files in use until the next restart";
        case 1602:
            return L"cancelled";
        case 1603:
            return L"failed";
        case 1618:
            return L"another setup is in progress";
        case 1638:
            return L"a newer version is installed";
        case 87:
            return L"a switch was refused";
        case 3:
            return L"not run as an administrator";
        case 4:
            return L"a newer version is installed";
        case 6:
            return L"the registration failed";
        case 7:
            return L"failed and rolled back";
        case 8:
            return L"failed, and the rollback failed too";
        default:
            return L"failed";
    }
}

// Runs commandLine, bounded; false when it could not be started or outlived the bound.
bool Run(MSIHANDLE install, std::wstring commandLine, DWORD* exitCode)
{
    Log(install, L"running " + commandLine);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info)) {
        Log(install, L"could not start it: error " + std::to_wstring(::GetLastError()));
        return false;
    }
    System::ScopedHandle process(info.hProcess);
    System::ScopedHandle thread(info.hThread);
    if (::WaitForSingleObject(process.Get(), kRunWaitMs) != WAIT_OBJECT_0) {
        Log(install, L"it did not end within " + std::to_wstring(kRunWaitMs / 60000) + L" minutes");
        return false;
    }
    if (!::GetExitCodeProcess(process.Get(), exitCode)) return false;
    return true;
}

UINT Finish(MSIHANDLE install, const wchar_t* what, DWORD code)
{
    const Outcome outcome = OutcomeOf(code);
    Log(install, std::wstring(what) + L" ended with exit code " + std::to_wstring(code) + L" (" +
                     MeaningOf(code) +
                     L"); its own log is %ProgramData%\\Welko\\Logs\\WelkoSetup.log "
                     L"or %TEMP%\\WelkoSetup.log of the account that ran it");
    if (outcome == Outcome::Failed) return ERROR_INSTALL_FAILURE;
    if (outcome == Outcome::RestartNeeded) ::MsiSetMode(install, MSIRUNMODE_REBOOTATEND, TRUE);
    return ERROR_SUCCESS;
}

std::wstring InstalledFolder()
{
    HKEY raw = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kArpKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &raw) !=
        ERROR_SUCCESS)
        return std::wstring();
    System::ScopedRegKey key(raw);
    wchar_t folder[MAX_PATH] = {};
    DWORD bytes = sizeof(folder) - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key.Get(), L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(folder),
                           &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::wstring();
    std::wstring value(folder);
    while (!value.empty() && value.back() == L'\\') value.pop_back();
    return value;
}

// A folder of its own in the temporary folder, removed with what it holds. The action runs as
// LocalSystem, whose temporary folder (C:\Windows\Temp) lets every user create files and folders:
// the folder is made for SYSTEM and the administrators only, so that nobody else can put a file
// beside the uninstaller that it runs with full rights.
class ScratchFolder {
public:
    bool Create()
    {
        wchar_t temp[MAX_PATH] = {};
        if (!::GetTempPathW(MAX_PATH, temp)) return false;
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                                    SDDL_REVISION_1, &raw, nullptr))
            return false;
        System::ScopedLocalMem descriptor(raw);
        SECURITY_ATTRIBUTES attributes = {sizeof(attributes), raw, FALSE};
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::wstring candidate = std::wstring(temp) + L"WelkoUninstall-" +
                                           std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                           std::to_wstring(::GetTickCount() + attempt);
            if (::CreateDirectoryW(candidate.c_str(), &attributes)) {
                m_path = candidate;
                return true;
            }
        }
        return false;
    }
    ~ScratchFolder()
    {
        if (m_path.empty()) return;
        ::DeleteFileW((m_path + L"\\Uninstall.exe").c_str());
        ::RemoveDirectoryW(m_path.c_str());
    }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

}  // namespace

// Runs the setup the package placed, quietly. CustomActionData: "<NOTASK>|<the setup's path>".
extern "C" __declspec(dllexport) UINT __stdcall RunCarriedSetup(MSIHANDLE install)
{
    const std::wstring data = Property(install, L"CustomActionData");
    const size_t bar = data.find(L'|');
    if (bar == std::wstring::npos || bar + 1 >= data.size()) {
        Log(install, L"no setup named in CustomActionData \"" + data + L"\"");
        return ERROR_INSTALL_FAILURE;
    }
    const bool noTask = bar > 0;
    const std::wstring setup = data.substr(bar + 1);
    DWORD code = 0;
    if (!Run(install, L"\"" + setup + L"\" /S" + (noTask ? L" /NOTASK" : L""), &code))
        return ERROR_INSTALL_FAILURE;
    return Finish(install, L"the setup", code);
}

// Runs the uninstaller of the installation that is there now, whichever setup placed it (the
// service may have updated it since the package was installed). It runs from a copy in the
// temporary folder, told the installation's folder with _?=, as the uninstaller's own launcher does,
// so that its exit code is its own and comes when it has finished, and so that its file in the
// installation is not in use and goes too.
extern "C" __declspec(dllexport) UINT __stdcall RunCurrentUninstaller(MSIHANDLE install)
{
    const std::wstring folder = InstalledFolder();
    if (folder.empty()) {
        Log(install, L"no installation is recorded (no InstallLocation): nothing to uninstall");
        return ERROR_SUCCESS;
    }
    const std::wstring uninstaller = folder + L"\\Uninstall.exe";
    if (::GetFileAttributesW(uninstaller.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Removing the package must stay possible; what is left is for the setup to repair.
        Log(install, L"the installation in " + folder + L" has no uninstaller: nothing to run");
        return ERROR_SUCCESS;
    }
    ScratchFolder scratch;
    if (!scratch.Create()) {
        Log(install, L"could not make a temporary folder: error " + std::to_wstring(::GetLastError()));
        return ERROR_INSTALL_FAILURE;
    }
    const std::wstring copy = scratch.Path() + L"\\Uninstall.exe";
    if (!::CopyFileW(uninstaller.c_str(), copy.c_str(), FALSE)) {
        Log(install, L"could not copy " + uninstaller + L": error " + std::to_wstring(::GetLastError()));
        return ERROR_INSTALL_FAILURE;
    }
    DWORD code = 0;
    // _?= comes last and unquoted: the uninstaller takes the rest of the line as the folder.
    if (!Run(install, L"\"" + copy + L"\" /S _?=" + folder, &code)) return ERROR_INSTALL_FAILURE;
    return Finish(install, L"the uninstaller", code);
}
