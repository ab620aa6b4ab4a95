#include "jobs/InstallerLeftovers.h"

#include <cwchar>
#include <vector>

#include "foundation/logging/Logging.h"
#include "jobs/DownloadFolder.h"
#include "jobs/InstallerClaim.h"
#include "jobs/LastInstallRecord.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "platform/system/RegistryString.h"
#include "resources/SettingsContract.h"

namespace Jobs {

namespace {

bool IsInstallerTempFolderName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const std::wstring prefix = std::wstring(kInstallerTempFolderName) + L"-";
    return name.size() > prefix.size() &&
           ::CompareStringOrdinal(name.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                  static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// Everything inside folder, then folder itself; false when anything stayed.
bool RemoveTree(const std::wstring& folder)
{
    bool complete = true;
    WIN32_FIND_DATAW found = {};
    {
        System::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
        if (find) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring path = folder + L"\\" + name;
                const DWORD attributes = found.dwFileAttributes;
                // A read-only file cannot be deleted as it is.
                if (attributes & FILE_ATTRIBUTE_READONLY)
                    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
                bool removed;
                if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                    // A link to a folder elsewhere goes as a link: what it points to is not ours.
                    removed = (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                  ? ::RemoveDirectoryW(path.c_str()) != FALSE
                                  : RemoveTree(path);
                } else {
                    removed = ::DeleteFileW(path.c_str()) != FALSE;
                }
                complete = complete && removed;
            } while (::FindNextFileW(find.Get(), &found));
        }
    }
    return ::RemoveDirectoryW(folder.c_str()) != FALSE && complete;
}

struct RecordedInstaller {
    std::wstring file;
    std::wstring tempFolder;
    DWORD processId = 0;
};

// A path value of the record; empty when missing or not a path that fits.
std::wstring ReadPath(HKEY key, const wchar_t* name)
{
    wchar_t buffer[MAX_PATH + 1] = {};
    if (System::ReadRegString(key, name, buffer, ARRAYSIZE(buffer),
                              {System::RegTerminator_Added, System::RegEmpty_Allowed}) != ERROR_SUCCESS)
        return std::wstring();
    return buffer;
}

bool ReadRecordedInstaller(RecordedInstaller& recorded)
{
    ATL::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, Settings::kLastInstallKey, KEY_READ) != ERROR_SUCCESS) return false;
    recorded.file = ReadPath(key, Settings::kLastInstallFileValue);
    recorded.tempFolder = ReadPath(key, Settings::kLastInstallTempFolderValue);
    DWORD pid = 0;
    if (key.QueryDWORDValue(Settings::kLastInstallProcessIdValue, pid) == ERROR_SUCCESS)
        recorded.processId = pid;
    return true;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    wchar_t longA[MAX_PATH] = {}, longB[MAX_PATH] = {};
    const DWORD lengthA = ::GetLongPathNameW(a.c_str(), longA, MAX_PATH);
    const DWORD lengthB = ::GetLongPathNameW(b.c_str(), longB, MAX_PATH);
    if (lengthA == 0 || lengthA >= MAX_PATH || lengthB == 0 || lengthB >= MAX_PATH) return false;
    return ::CompareStringOrdinal(longA, static_cast<int>(lengthA), longB, static_cast<int>(lengthB), TRUE) ==
           CSTR_EQUAL;
}

// The recorded installer's process while it still runs from the recorded file (a process id alone
// may have been given to another program since); an empty holder otherwise.
System::ScopedHandle RunningInstaller(const RecordedInstaller& recorded)
{
    if (recorded.processId == 0 || recorded.file.empty()) return System::ScopedHandle();
    System::ScopedHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, recorded.processId));
    if (!process || ::WaitForSingleObject(process.Get(), 0) != WAIT_TIMEOUT) return System::ScopedHandle();
    wchar_t image[MAX_PATH] = {};
    DWORD chars = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.Get(), 0, image, &chars) || !SamePath(image, recorded.file))
        return System::ScopedHandle();
    return process;
}

}  // namespace

void DiscardInstaller(const std::wstring& path)
{
    if (path.empty() || ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    if (!IsInDownloadFolder(path)) return;
    if (::DeleteFileW(path.c_str())) {
        LOG_DETAIL(L"InstallerJob: deleted %s", path.c_str());
        return;
    }
    const HRESULT inUse = HResultFromLastError();
    if (::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        LOG_INFO(L"InstallerJob: %s cannot be deleted now [0x%x]; it goes at the next restart", path.c_str(),
                 inUse);
        return;
    }
    LOG_ERROR(L"InstallerJob: failed to delete %s [0x%x]", path.c_str(), HResultFromLastError());
}

void RemoveInstallerTempFolder(const std::wstring& folder)
{
    if (folder.empty() || !IsInstallerTempFolderName(folder)) return;
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    // The same rule as for an installer file: straight inside a download folder of the service.
    if (!IsInDownloadFolder(folder)) return;
    if (RemoveTree(folder)) {
        LOG_DETAIL(L"InstallerJob: removed %s", folder.c_str());
        return;
    }
    LOG_WARNING(L"InstallerJob: %s is still in use [0x%x]; removed at the next start", folder.c_str(),
                HResultFromLastError());
}

void CleanUpAfterEarlierInstallers()
{
    RecordedInstaller recorded;
    if (ReadRecordedInstaller(recorded)) {
        System::ScopedHandle process = RunningInstaller(recorded);
        if (process) {
            LOG_INFO(L"InstallerJob: the installer %s (pid %u) still runs; cleaned up once it ends",
                     recorded.file.c_str(), static_cast<unsigned>(recorded.processId));
            KeepRunningInstaller(std::move(process), recorded.file, recorded.tempFolder);
        } else {
            DiscardInstaller(recorded.file);
            RemoveInstallerTempFolder(recorded.tempFolder);
            recorded.tempFolder.clear();
        }
    }
    // Folders of installers that ended while no service ran, or that an older version left.
    std::wstring temp;
    if (FAILED(GetTempFolder(temp))) return;
    const std::wstring downloadFolder = temp + kDownloadFolderName;
    WIN32_FIND_DATAW found = {};
    std::vector<std::wstring> folders;
    {
        const std::wstring pattern = downloadFolder + L"\\" + kInstallerTempFolderName + L"-*";
        System::ScopedFindHandle find(::FindFirstFileW(pattern.c_str(), &found));
        if (!find) return;
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                folders.push_back(downloadFolder + L"\\" + found.cFileName);
        } while (::FindNextFileW(find.Get(), &found));
    }
    for (const std::wstring& folder : folders) {
        if (!recorded.tempFolder.empty() && SamePath(folder, recorded.tempFolder)) continue;
        RemoveInstallerTempFolder(folder);
    }
}

}  // namespace Jobs
