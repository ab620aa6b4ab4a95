#include "platform/atl/CAccessToken.h"

#include <cstddef>

#include "platform/system/LastError.h"

namespace ATL {

namespace {

bool SameLuid(const LUID& a, const LUID& b)
{
    return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

}  // namespace

void CTokenPrivileges::Add(const LUID& luid, DWORD attributes)
{
    m_buffer.clear();
    for (LUID_AND_ATTRIBUTES& entry : m_entries) {
        if (SameLuid(entry.Luid, luid)) {
            entry.Attributes = attributes;
            return;
        }
    }
    m_entries.push_back(LUID_AND_ATTRIBUTES{luid, attributes});
}

bool CTokenPrivileges::Add(const wchar_t* name, bool enable)
{
    LUID luid = {};
    if (!::LookupPrivilegeValueW(nullptr, name, &luid)) return false;
    Add(luid, enable ? SE_PRIVILEGE_ENABLED : 0);
    return true;
}

void CTokenPrivileges::Assign(const TOKEN_PRIVILEGES& privileges)
{
    m_buffer.clear();
    m_entries.assign(privileges.Privileges, privileges.Privileges + privileges.PrivilegeCount);
}

UINT CTokenPrivileges::GetCount() const
{
    return static_cast<UINT>(m_entries.size());
}

void CTokenPrivileges::GetLuidsAndAttributes(std::vector<LUID>* luids, std::vector<DWORD>* attributes) const
{
    if (luids) luids->clear();
    if (attributes) attributes->clear();
    for (const LUID_AND_ATTRIBUTES& entry : m_entries) {
        if (luids) luids->push_back(entry.Luid);
        if (attributes) attributes->push_back(entry.Attributes);
    }
}

const TOKEN_PRIVILEGES* CTokenPrivileges::GetPTOKEN_PRIVILEGES() const
{
    if (m_buffer.empty()) {
        // TOKEN_PRIVILEGES declares room for one entry; an empty list still needs the whole header.
        const size_t entries = m_entries.empty() ? 1 : m_entries.size();
        m_buffer.assign(offsetof(TOKEN_PRIVILEGES, Privileges) + entries * sizeof(LUID_AND_ATTRIBUTES), 0);
        auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(m_buffer.data());
        privileges->PrivilegeCount = static_cast<DWORD>(m_entries.size());
        for (size_t i = 0; i < m_entries.size(); ++i) privileges->Privileges[i] = m_entries[i];
    }
    return reinterpret_cast<const TOKEN_PRIVILEGES*>(m_buffer.data());
}

void CTokenGroups::Add(const CSid& sid, DWORD attributes)
{
    m_buffer.clear();
    for (Entry& entry : m_entries) {
        if (entry.sid == sid) {
            entry.attributes = attributes;
            return;
        }
    }
    m_entries.push_back(Entry{sid, attributes});
}

UINT CTokenGroups::GetCount() const
{
    return static_cast<UINT>(m_entries.size());
}

const TOKEN_GROUPS* CTokenGroups::GetPTOKEN_GROUPS() const
{
    if (m_buffer.empty()) {
        const size_t entries = m_entries.empty() ? 1 : m_entries.size();
        m_buffer.assign(offsetof(TOKEN_GROUPS, Groups) + entries * sizeof(SID_AND_ATTRIBUTES), 0);
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(m_buffer.data());
        groups->GroupCount = static_cast<DWORD>(m_entries.size());
        // The SIDs stay in the entries: the buffer points into them, so it is rebuilt on change.
        for (size_t i = 0; i < m_entries.size(); ++i)
            groups->Groups[i] =
                SID_AND_ATTRIBUTES{const_cast<SID*>(m_entries[i].sid.GetPSID()), m_entries[i].attributes};
    }
    return reinterpret_cast<const TOKEN_GROUPS*>(m_buffer.data());
}

CAccessToken::~CAccessToken()
{
    Clear();
}

CAccessToken::CAccessToken(CAccessToken&& other) noexcept : m_hToken(other.Detach()) {}

CAccessToken& CAccessToken::operator=(CAccessToken&& other) noexcept
{
    if (this != &other) Attach(other.Detach());
    return *this;
}

void CAccessToken::Attach(HANDLE token) noexcept
{
    if (token == m_hToken) return;
    Clear();
    m_hToken = token;
}

HANDLE CAccessToken::Detach() noexcept
{
    HANDLE token = m_hToken;
    m_hToken = nullptr;
    return token;
}

void CAccessToken::Clear() noexcept
{
    if (!m_hToken) return;
    // Callers read the reason of a failure after the tokens of the failed step have gone.
    System::LastErrorPreserver keep;
    ::CloseHandle(m_hToken);
    m_hToken = nullptr;
}

bool CAccessToken::GetProcessToken(DWORD access, HANDLE process)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process ? process : ::GetCurrentProcess(), access, &token)) return false;
    Attach(token);
    return true;
}

bool CAccessToken::GetThreadToken(DWORD access, HANDLE thread, bool openAsSelf)
{
    HANDLE token = nullptr;
    if (!::OpenThreadToken(thread ? thread : ::GetCurrentThread(), access, openAsSelf, &token)) return false;
    Attach(token);
    return true;
}

bool CAccessToken::GetEffectiveToken(DWORD access)
{
    if (GetThreadToken(access)) return true;
    if (::GetLastError() != ERROR_NO_TOKEN) return false;
    return GetProcessToken(access);
}

bool CAccessToken::GetUser(CSid* pSid) const
{
    if (!pSid) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return GetTokenUser(m_hToken, *pSid);
}

bool GetTokenUser(HANDLE token, CSid& sid, GetTokenInformationFunc getTokenInformation)
{
    DWORD bytes = 0;
    if (!getTokenInformation(token, TokenUser, nullptr, 0, &bytes) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // DWORD elements keep the SID inside aligned.
    std::vector<DWORD> buffer((bytes + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    if (!getTokenInformation(token, TokenUser, buffer.data(), bytes, &bytes)) return false;
    CSid user(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
    if (!user.IsValid()) return false;
    sid = user;
    return true;
}

bool CAccessToken::CreatePrimaryToken(CAccessToken* pToken, DWORD access) const
{
    HANDLE token = nullptr;
    if (!::DuplicateTokenEx(m_hToken, access, nullptr, SecurityAnonymous, TokenPrimary, &token)) return false;
    pToken->Attach(token);
    return true;
}

bool CAccessToken::CreateImpersonationToken(CAccessToken* pToken, SECURITY_IMPERSONATION_LEVEL level) const
{
    HANDLE token = nullptr;
    if (!::DuplicateToken(m_hToken, level, &token)) return false;
    pToken->Attach(token);
    return true;
}

bool CAccessToken::CreateRestrictedToken(CAccessToken* pRestrictedToken, const CTokenGroups& sidsToDisable,
                                         const CTokenGroups& sidsToRestrict,
                                         const CTokenPrivileges& privilegesToDelete) const
{
    const TOKEN_GROUPS* disable = sidsToDisable.GetPTOKEN_GROUPS();
    const TOKEN_GROUPS* restrict = sidsToRestrict.GetPTOKEN_GROUPS();
    const TOKEN_PRIVILEGES* remove = privilegesToDelete.GetPTOKEN_PRIVILEGES();
    HANDLE token = nullptr;
    // The OS only reads the three lists.
    if (!::CreateRestrictedToken(
            m_hToken, 0, disable->GroupCount,
            disable->GroupCount ? const_cast<SID_AND_ATTRIBUTES*>(disable->Groups) : nullptr,
            remove->PrivilegeCount,
            remove->PrivilegeCount ? const_cast<LUID_AND_ATTRIBUTES*>(remove->Privileges) : nullptr,
            restrict->GroupCount,
            restrict->GroupCount ? const_cast<SID_AND_ATTRIBUTES*>(restrict->Groups) : nullptr, &token))
        return false;
    pRestrictedToken->Attach(token);
    return true;
}

bool CAccessToken::EnablePrivilege(const wchar_t* name, CTokenPrivileges* pPreviousState,
                                   bool* pbNotAllAssigned)
{
    CTokenPrivileges privileges;
    if (!privileges.Add(name, true)) return false;
    if (!EnableDisablePrivileges(privileges, pPreviousState)) return false;
    if (pbNotAllAssigned) *pbNotAllAssigned = ::GetLastError() == ERROR_NOT_ALL_ASSIGNED;
    return true;
}

bool CAccessToken::EnableDisablePrivileges(const CTokenPrivileges& privileges,
                                           CTokenPrivileges* pPreviousState)
{
    const TOKEN_PRIVILEGES* wanted = privileges.GetPTOKEN_PRIVILEGES();
    // The previous state holds at most one entry per privilege asked for.
    std::vector<BYTE> previous(offsetof(TOKEN_PRIVILEGES, Privileges) +
                               (wanted->PrivilegeCount + 1) * sizeof(LUID_AND_ATTRIBUTES));
    DWORD previousBytes = 0;
    auto* previousState = reinterpret_cast<TOKEN_PRIVILEGES*>(previous.data());
    if (!::AdjustTokenPrivileges(m_hToken, FALSE, const_cast<TOKEN_PRIVILEGES*>(wanted),
                                 pPreviousState ? static_cast<DWORD>(previous.size()) : 0,
                                 pPreviousState ? previousState : nullptr,
                                 pPreviousState ? &previousBytes : nullptr))
        return false;
    // Success with ERROR_NOT_ALL_ASSIGNED stays readable for the caller.
    System::LastErrorPreserver keep;
    if (pPreviousState) pPreviousState->Assign(*previousState);
    return true;
}

bool CAccessToken::ImpersonateLoggedOnUser() const
{
    return ::ImpersonateLoggedOnUser(m_hToken) != FALSE;
}

bool CAccessToken::Revert(HANDLE thread) const
{
    if (!thread) return ::RevertToSelf() != FALSE;
    return ::SetThreadToken(&thread, nullptr) != FALSE;
}

}  // namespace ATL
