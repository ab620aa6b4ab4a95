#include "jobs/DownloadFolder.h"

#include <aclapi.h>
#include <objbase.h>

#include <cwchar>
#include <vector>

#include "foundation/logging/Logging.h"
#include "platform/atl/Security.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "security/SecurityApi.h"

namespace Jobs {

const wchar_t kDownloadFolderName[] = L"WelkoUpdate";
const wchar_t kInstallerTempFolderName[] = L"Temp";

namespace {

// Full control for LocalSystem and Administrators, inherited by every file and folder inside,
// and protected so that nothing is inherited from the temporary folder above.
bool BuildFolderDescriptor(ATL::CDacl& dacl, ATL::CSecurityDesc& descriptor)
{
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    return dacl.AddAllowedAce(ATL::Sids::System(), FILE_ALL_ACCESS, inherit) &&
           dacl.AddAllowedAce(ATL::Sids::Admins(), FILE_ALL_ACCESS, inherit) && descriptor.SetDacl(dacl) &&
           descriptor.SetControl(SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

ATL::CSid ProcessUser()
{
    System::ScopedHandle token;
    ATL::CSid user;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive()) ||
        !GetTokenUserSid(token.Get(), user))
        return ATL::CSid();
    return user;
}

// A plain folder (not a file, not a link to somewhere else) whose owner is trusted.
bool IsTrustedFolder(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    System::ScopedLocalMem holder(descriptor);
    return owner && IsTrustedFolderOwner(owner);
}

// Makes path as a new folder with the protected access list: S_OK when made now, S_FALSE when
// something already stands under that name, or a failure. A folder made here is ours whatever
// was there before, because the creation either makes it or fails.
HRESULT MakeFolder(const std::wstring& path, ATL::CSecurityDesc& descriptor)
{
    SECURITY_ATTRIBUTES attributes = descriptor.GetSecurityAttributes();
    if (::CreateDirectoryW(path.c_str(), &attributes)) return S_OK;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return S_FALSE;
    RETURN_HR_LOGGED(HResultFromWin32(static_cast<long>(error)),
                     L"BitsJob: failed to create download folder %s [0x%x]", path.c_str());
}

// A folder of our own beside one whose name is taken (or wherever a new one is wanted): the
// given name, a hyphen and a new GUID, so that nobody can have made it in advance.
HRESULT MakeFreshFolder(const std::wstring& path, ATL::CSecurityDesc& descriptor, std::wstring& fresh)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        GUID guid = GUID_NULL;
        RETURN_IF_FAILED(::CoCreateGuid(&guid));
        wchar_t text[40] = {};
        ::StringFromGUID2(guid, text, ARRAYSIZE(text));
        // The braces go: "WelkoUpdate-XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
        std::wstring candidate = path + L"-" + std::wstring(text + 1, 36);
        if (candidate.size() + 1 + 14 >= MAX_PATH) return HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);
        const HRESULT hr = MakeFolder(candidate, descriptor);
        RETURN_IF_FAILED(hr);
        if (hr == S_OK) {
            fresh = std::move(candidate);
            return S_OK;
        }
    }
    RETURN_HR_LOGGED(HResultFromWin32(ERROR_ALREADY_EXISTS),
                     L"BitsJob: failed to create download folder beside %s [0x%x]", path.c_str());
}

bool IsHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// "WelkoUpdate" or a fresh folder's "WelkoUpdate-" + GUID, in any case.
bool IsDownloadFolderName(const std::wstring& name)
{
    const size_t base = ::wcslen(kDownloadFolderName);
    if (name.size() < base ||
        ::CompareStringOrdinal(name.c_str(), static_cast<int>(base), kDownloadFolderName,
                               static_cast<int>(base), TRUE) != CSTR_EQUAL)
        return false;
    if (name.size() == base) return true;
    if (name.size() != base + 1 + 36 || name[base] != L'-') return false;
    for (size_t i = 0; i < 36; ++i) {
        const wchar_t c = name[base + 1 + i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != L'-' : !IsHexDigit(c)) return false;
    }
    return true;
}

bool EqualPaths(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The absolute form of path with ".." and "." resolved and every short name expanded; the path
// must exist. Empty when it cannot be made.
std::wstring CanonicalPath(const std::wstring& path)
{
    if (path.empty()) return std::wstring();
    wchar_t full[MAX_PATH];
    const DWORD fullLength = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (fullLength == 0 || fullLength >= MAX_PATH) return std::wstring();
    wchar_t expanded[MAX_PATH];
    const DWORD expandedLength = ::GetLongPathNameW(full, expanded, MAX_PATH);
    if (expandedLength == 0 || expandedLength >= MAX_PATH) return std::wstring();
    // Without a trailing backslash, a drive's root included ("C:"), so that a folder's parent
    // compares equal to it.
    std::wstring result(expanded, expandedLength);
    while (!result.empty() && result.back() == L'\\') result.pop_back();
    return result;
}

}  // namespace

bool IsTrustedFolderOwner(PSID sid)
{
    const ATL::CSid owner(sid);
    return owner.IsValid() &&
           (owner == ATL::Sids::System() || owner == ATL::Sids::Admins() || owner == ProcessUser());
}

HRESULT PrepareDownloadFolder(const std::wstring& tempFolder, std::wstring& folder)
{
    std::wstring path = tempFolder;
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += kDownloadFolderName;
    if (path.size() + 1 >= MAX_PATH) return HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);

    ATL::CDacl dacl;
    ATL::CSecurityDesc descriptor;
    RETURN_LAST_ERROR_IF(!BuildFolderDescriptor(dacl, descriptor));

    HRESULT hr = MakeFolder(path, descriptor);
    RETURN_IF_FAILED(hr);
    if (hr == S_FALSE) {
        if (!IsTrustedFolder(path)) {
            // Whatever stands there may be held open, or be a link that a move or a write would
            // follow: it is neither moved nor opened nor written, only passed by.
            std::wstring fresh;
            RETURN_IF_FAILED(MakeFreshFolder(path, descriptor, fresh));
            LOG_WARNING(L"BitsJob: %s is not the service's own; downloading into %s", path.c_str(),
                        fresh.c_str());
            folder = fresh + L"\\";
            return S_OK;
        }
        // An existing folder of ours gets the access list again, in case it was widened.
        const DWORD error = ::SetNamedSecurityInfoW(
            &path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, const_cast<ACL*>(dacl.GetPACL()), nullptr);
        if (error != ERROR_SUCCESS)
            RETURN_HR_LOGGED(HResultFromWin32(static_cast<long>(error)),
                             L"BitsJob: failed to secure download folder %s [0x%x]", path.c_str());
    }
    folder = path + L"\\";
    return S_OK;
}

HRESULT MakeInstallerTempFolder(const std::wstring& tempFolder, std::wstring& folder)
{
    std::wstring downloadFolder;
    RETURN_IF_FAILED(PrepareDownloadFolder(tempFolder, downloadFolder));
    ATL::CDacl dacl;
    ATL::CSecurityDesc descriptor;
    RETURN_LAST_ERROR_IF(!BuildFolderDescriptor(dacl, descriptor));
    std::wstring fresh;
    RETURN_IF_FAILED(MakeFreshFolder(downloadFolder + kInstallerTempFolderName, descriptor, fresh));
    folder = fresh;
    return S_OK;
}

bool IsInDownloadFolder(const std::wstring& tempFolder, const std::wstring& path)
{
    // Only a file straight inside the folder counts: its name must not be a stream of something.
    wchar_t full[MAX_PATH];
    const DWORD fullLength = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (path.empty() || fullLength == 0 || fullLength >= MAX_PATH) return false;
    const std::wstring fullPath(full, fullLength);
    const size_t slash = fullPath.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= fullPath.size()) return false;
    if (fullPath.find(L':', slash) != std::wstring::npos) return false;

    const std::wstring parent = CanonicalPath(fullPath.substr(0, slash));
    const std::wstring temp = CanonicalPath(tempFolder);
    if (parent.empty() || temp.empty()) return false;
    const size_t parentSlash = parent.rfind(L'\\');
    if (parentSlash == std::wstring::npos) return false;
    return EqualPaths(parent.substr(0, parentSlash), temp) &&
           IsDownloadFolderName(parent.substr(parentSlash + 1)) && IsTrustedFolder(parent);
}

bool IsInDownloadFolder(const std::wstring& path)
{
    std::wstring temp;
    if (FAILED(GetTempFolder(temp))) return false;
    return IsInDownloadFolder(temp, path);
}

HRESULT TempPathResult(DWORD length, DWORD capacity, DWORD lastError)
{
    if (length == 0) {
        const HRESULT hr = HResultFromWin32(static_cast<long>(lastError));
        return FAILED(hr) ? hr : E_FAIL;
    }
    // A name that fits is shorter than the buffer by its terminating NUL.
    if (length >= capacity) return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}

HRESULT GetTempFolder(std::wstring& folder)
{
    wchar_t temp[MAX_PATH];
    // A result longer than the buffer is the size the name needs: nothing was written then.
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    const HRESULT hr = TempPathResult(length, MAX_PATH, ::GetLastError());
    if (FAILED(hr)) return hr;
    folder.assign(temp, length);
    return S_OK;
}

}  // namespace Jobs
