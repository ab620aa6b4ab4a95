#include "jobs/DownloadFolder.h"

#include <aclapi.h>

#include <cwchar>
#include <vector>

#include "foundation/logging/Logging.h"
#include "platform/atl/Security.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"

namespace Jobs {

const wchar_t kDownloadFolderName[] = L"WelkoUpdate";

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
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return ATL::CSid();
    DWORD bytes = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &bytes);
    std::vector<BYTE> buffer(bytes ? bytes : 1);
    if (!::GetTokenInformation(token.Get(), TokenUser, buffer.data(), bytes, &bytes)) return ATL::CSid();
    return ATL::CSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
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

// Moves whatever stands at path to a new name beside it, so that a fresh folder can be made.
HRESULT MoveAside(const std::wstring& path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        wchar_t aside[MAX_PATH];
        _snwprintf(aside, MAX_PATH, L"%s.untrusted-%08lx%02d", path.c_str(), ::GetTickCount(), attempt);
        aside[MAX_PATH - 1] = L'\0';
        if (::MoveFileExW(path.c_str(), aside, 0)) {
            LOG_WARNING(L"BitsJob: moved untrusted %s aside to %s", path.c_str(), aside);
            return S_OK;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    const HRESULT hr = HResultFromLastError();
    LOG_ERROR(L"BitsJob: failed to move untrusted %s aside [0x%x]", path.c_str(), hr);
    return hr;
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
    if (!BuildFolderDescriptor(dacl, descriptor)) return HResultFromLastError();

    if (!IsTrustedFolder(path) && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        const HRESULT hr = MoveAside(path);
        if (FAILED(hr)) return hr;
    }
    SECURITY_ATTRIBUTES attributes = descriptor.GetSecurityAttributes();
    if (!::CreateDirectoryW(path.c_str(), &attributes)) {
        const DWORD error = ::GetLastError();
        // Made between the look and the creation: trusted only if it passes the same look.
        if (error != ERROR_ALREADY_EXISTS || !IsTrustedFolder(path)) {
            const HRESULT hr = HResultFromWin32(
                static_cast<long>(error == ERROR_ALREADY_EXISTS ? ERROR_ACCESS_DENIED : error));
            LOG_ERROR(L"BitsJob: failed to create download folder %s [0x%x]", path.c_str(), hr);
            return hr;
        }
    }
    // An existing folder of ours gets the access list again, in case it was widened.
    const DWORD error = ::SetNamedSecurityInfoW(
        &path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
        nullptr, const_cast<ACL*>(dacl.GetPACL()), nullptr);
    if (error != ERROR_SUCCESS) {
        const HRESULT hr = HResultFromWin32(static_cast<long>(error));
        LOG_ERROR(L"BitsJob: failed to secure download folder %s [0x%x]", path.c_str(), hr);
        return hr;
    }
    folder = path + L"\\";
    return S_OK;
}

}  // namespace Jobs
