#include "jobs/ClientVersion.h"

#include <shlwapi.h>

#include "platform/system/RegistryString.h"
#include "platform/system/ScopedCrypt.h"
#include "platform/system/ScopedHolder.h"
#include "resources/SettingsContract.h"
#include "security/TrustChecks.h"

namespace {

// The value as stored, in a MAX_PATH buffer: ending in NUL unless it has no data at all.
const System::RegStringRule kClientPathRule = {System::RegTerminator_Required, System::RegEmpty_Allowed};

// A version resource states its length in a WORD, so it always fits whole. GetFileVersionInfoSizeW
// may ask for more, as room for VerQueryValueA's conversions; the fixed part at the root needs none.
constexpr DWORD kVersionBlockBytes = 0x10000;

}  // namespace

bool ReadFileVersion(const wchar_t* path, FileVersion& out)
{
    // One load of the file, not two: asking GetFileVersionInfoSizeW first would map the whole
    // image once more, on the install road, only to learn a size this buffer already covers.
    System::ScopedProcessHeapMem block(::HeapAlloc(::GetProcessHeap(), 0, kVersionBlockBytes));
    if (!block) return false;
    if (!::GetFileVersionInfoW(path, 0, kVersionBlockBytes, block.Get())) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedBytes = 0;
    if (!::VerQueryValueW(block.Get(), L"\\", reinterpret_cast<void**>(&fixed), &fixedBytes)) return false;
    out.major = HIWORD(fixed->dwFileVersionMS);
    out.minor = LOWORD(fixed->dwFileVersionMS);
    out.build = HIWORD(fixed->dwFileVersionLS);
    out.revision = LOWORD(fixed->dwFileVersionLS);
    return true;
}

bool ReadInstalledClientVersion(FileVersion& out)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Settings::kClientKey, 0, KEY_READ, key.Receive()) !=
        ERROR_SUCCESS)
        return false;
    wchar_t path[MAX_PATH] = {};
    if (System::ReadRegString(key.Get(), Settings::kClientPathValue, path, MAX_PATH, kClientPathRule) !=
        ERROR_SUCCESS)
        return false;
    key.Close();
    if (!::PathFileExistsW(path)) return false;
    // In this order, stopping at the first refusal: a file that is not trusted is never opened
    // for its version resource.
    if (!VerifyFileSignature(path)) return false;
    if (!VerifySignerInfo(path, ExpectedSignerName)) return false;
    return ReadFileVersion(path, out);
}

bool IsOlderThanInstalled(const FileVersion& downloaded, const FileVersion& installed)
{
    if (downloaded.major != installed.major) return downloaded.major < installed.major;
    if (downloaded.minor != installed.minor) return downloaded.minor < installed.minor;
    return downloaded.revision < installed.revision;
}
