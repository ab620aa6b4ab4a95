#include "updater/ClientVersion.h"

#include <shlwapi.h>

#include "platform/system/ScopedCrypt.h"
#include "platform/system/ScopedHolder.h"
#include "security/TrustChecks.h"

namespace {

const wchar_t kClientKey[] = L"Software\\Welko\\Phone";
const wchar_t kClientPathValue[] = L"WelkoPath";

// The value as stored, in a MAX_PATH buffer: a string type, terminator included in the data
// (unless the data is empty), and no expansion of environment variables.
bool ReadClientPath(HKEY key, wchar_t (&path)[MAX_PATH])
{
    DWORD type = REG_NONE;
    DWORD bytes = sizeof(path);
    if (::RegQueryValueExW(key, kClientPathValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes) !=
        ERROR_SUCCESS)
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    if (bytes == 0) {
        path[0] = L'\0';
        return true;
    }
    return bytes % sizeof(wchar_t) == 0 && path[bytes / sizeof(wchar_t) - 1] == L'\0';
}

}  // namespace

bool ReadFileVersion(const wchar_t* path, FileVersion& out)
{
    DWORD handle = 0;
    const DWORD bytes = ::GetFileVersionInfoSizeW(path, &handle);
    System::ScopedProcessHeapMem block(::HeapAlloc(::GetProcessHeap(), 0, bytes));
    if (!block) return false;
    if (!::GetFileVersionInfoW(path, handle, bytes, block.Get())) return false;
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
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
        return false;
    wchar_t path[MAX_PATH] = {};
    if (!ReadClientPath(key.Get(), path)) return false;
    key.Close();
    if (!::PathFileExistsW(path)) return false;
    // In this order, stopping at the first refusal: a file that is not trusted is never opened
    // for its version resource.
    if (!VerifyFileSignature(path)) return false;
    if (!VerifySignerInfo(path, ExpectedSignerName)) return false;
    return ReadFileVersion(path, out);
}
