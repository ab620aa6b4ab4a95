// ATL's access-token classes as the service uses them: CAccessToken (the owner of one token
// handle, with the token operations the launch path chains together), CTokenPrivileges (a list of
// privileges with their attributes) and CTokenGroups (a list of SIDs with their attributes), the
// last two in the forms the token functions take. A false result leaves its reason as the thread's
// last error, as OS functions do; closing a token keeps it.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/atl/Security.h"

namespace ATL {

class CTokenPrivileges {
public:
    // Adds the privilege, or gives an entry already in the list the new attributes.
    void Add(const LUID& luid, DWORD attributes);
    // The privilege by name on the local system, enabled or not; false when the system does not
    // know the name (ERROR_NO_SUCH_PRIVILEGE).
    bool Add(const wchar_t* name, bool enable);
    // Replaces the list with the entries of privileges.
    void Assign(const TOKEN_PRIVILEGES& privileges);

    UINT GetCount() const;
    void GetLuidsAndAttributes(std::vector<LUID>* luids, std::vector<DWORD>* attributes = nullptr) const;
    // The list as TOKEN_PRIVILEGES (PrivilegeCount entries); valid until the list changes.
    const TOKEN_PRIVILEGES* GetPTOKEN_PRIVILEGES() const;

private:
    std::vector<LUID_AND_ATTRIBUTES> m_entries;
    mutable std::vector<BYTE> m_buffer;
};

class CTokenGroups {
public:
    // Adds the SID (copied), or gives an entry already in the list the new attributes.
    void Add(const CSid& sid, DWORD attributes);
    UINT GetCount() const;
    // The list as TOKEN_GROUPS; points into this object, valid until the list changes.
    const TOKEN_GROUPS* GetPTOKEN_GROUPS() const;

private:
    struct Entry {
        CSid sid;
        DWORD attributes;
    };
    std::vector<Entry> m_entries;
    mutable std::vector<BYTE> m_buffer;
};

// Owns one token handle (null when empty) and closes it when it goes. Move-only: a token has one
// owner, and a copy that closed the same handle twice would close someone else's handle.
class CAccessToken {
public:
    CAccessToken() noexcept = default;
    virtual ~CAccessToken();
    CAccessToken(CAccessToken&& other) noexcept;
    CAccessToken& operator=(CAccessToken&& other) noexcept;
    CAccessToken(const CAccessToken&) = delete;
    CAccessToken& operator=(const CAccessToken&) = delete;

    HANDLE GetHandle() const noexcept { return m_hToken; }
    // Closes the token held and takes ownership of token.
    void Attach(HANDLE token) noexcept;
    // Gives up ownership without closing.
    HANDLE Detach() noexcept;
    // Closes the token held.
    void Clear() noexcept;

    // The token of process (null: the current process).
    bool GetProcessToken(DWORD access, HANDLE process = nullptr);
    // The impersonation token of thread (null: the current thread); false with ERROR_NO_TOKEN when
    // the thread does not impersonate. openAsSelf checks access against the process's identity.
    bool GetThreadToken(DWORD access, HANDLE thread = nullptr, bool openAsSelf = true);
    // The token the current thread acts with: its impersonation token if it has one, else the
    // process token.
    bool GetEffectiveToken(DWORD access);

    // TokenUser, read by ATL::GetTokenUser.
    bool GetUser(CSid* pSid) const;

    // A primary token duplicated from this one (level SecurityAnonymous, no security attributes).
    bool CreatePrimaryToken(CAccessToken* pToken, DWORD access = MAXIMUM_ALLOWED) const;
    // An impersonation token duplicated from this one.
    bool CreateImpersonationToken(CAccessToken* pToken,
                                  SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation) const;
    // A restricted copy of this token (CreateRestrictedToken, no flags).
    bool CreateRestrictedToken(CAccessToken* pRestrictedToken, const CTokenGroups& sidsToDisable,
                               const CTokenGroups& sidsToRestrict,
                               const CTokenPrivileges& privilegesToDelete = CTokenPrivileges()) const;

    // Enables the named privilege in this token (opened with TOKEN_ADJUST_PRIVILEGES and, for the
    // previous state, TOKEN_QUERY). pPreviousState receives the entries the call changed, for
    // EnableDisablePrivileges to put back. pbNotAllAssigned, when given, says whether the token
    // lacks the privilege: the OS reports that as success with ERROR_NOT_ALL_ASSIGNED.
    bool EnablePrivilege(const wchar_t* name, CTokenPrivileges* pPreviousState = nullptr,
                         bool* pbNotAllAssigned = nullptr);
    // Sets the attributes of the listed privileges, as AdjustTokenPrivileges does.
    bool EnableDisablePrivileges(const CTokenPrivileges& privileges,
                                 CTokenPrivileges* pPreviousState = nullptr);

    // The calling thread acts with this token until Revert.
    bool ImpersonateLoggedOnUser() const;
    // Ends the impersonation of thread (null: the current thread, which goes back to the process's
    // token).
    bool Revert(HANDLE thread = nullptr) const;

private:
    HANDLE m_hToken = nullptr;
};

// How a token's information is asked for: ::GetTokenInformation, or a stand-in of the same shape.
using GetTokenInformationFunc = BOOL(WINAPI*)(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info,
                                              DWORD bytes, DWORD* returnedBytes);

// The user of token (TokenUser), asked for through getTokenInformation: the one reader of a token's
// user, behind CAccessToken::GetUser and the launch path's table of token facts. False with the
// failing call's last error, or when the SID read is not valid; sid is then untouched.
bool GetTokenUser(HANDLE token, CSid& sid,
                  GetTokenInformationFunc getTokenInformation = ::GetTokenInformation);

}  // namespace ATL
