/*
 * Wraps the Win32 security functions in objects that own their bytes. A CSid is copied into a
 * CDacl entry or into a CSecurityDesc, and the descriptor also copies the ACL it is given, so it
 * does not depend on its sources afterwards. A descriptor is edited only in absolute form: a
 * setter converts a self-relative one first, and EndChange converts it back. One form is live at a
 * time, and a non-empty m_selfRelative marks which.
 */
#include "platform/atl/Security.h"

#include <sddl.h>

#include <initializer_list>

#include "platform/system/ScopedHolder.h"

namespace ATL {

namespace {

// The OS functions take non-const SIDs even where they only read them.
PSID AsPSID(const SID* sid)
{
    return const_cast<SID*>(sid);
}

// A piece the descriptor lacks has size 0. It is passed as null, because data() of an empty vector
// need not be null.
BYTE* DataOrNull(std::vector<BYTE>& buffer)
{
    return buffer.empty() ? nullptr : buffer.data();
}

// The buffer has room for 15 sub-authorities, which is also the most InitializeSid accepts. A
// longer list that it refuses therefore returns an empty CSid before anything is written past the
// end.
CSid AuthoritySid(SID_IDENTIFIER_AUTHORITY authority, std::initializer_list<DWORD> subAuthorities)
{
    // DWORD elements keep the sub-authorities aligned.
    DWORD buffer[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    PSID sid = buffer;
    if (!::InitializeSid(sid, &authority, static_cast<BYTE>(subAuthorities.size()))) return CSid();
    DWORD index = 0;
    // InitializeSid sets the count but not the values, so they must be filled in before CSid
    // copies the buffer. For example {32, 544} under the NT authority gives S-1-5-32-544.
    for (DWORD value : subAuthorities) *::GetSidSubAuthority(sid, index++) = value;
    return CSid(sid);
}

CSid NtAuthoritySid(std::initializer_list<DWORD> subAuthorities)
{
    return AuthoritySid(SECURITY_NT_AUTHORITY, subAuthorities);
}

}  // namespace

CSid::CSid(PSID sid)
{
    if (!sid || !::IsValidSid(sid)) {
        ::SetLastError(ERROR_INVALID_SID);
        return;
    }
    const DWORD length = ::GetLengthSid(sid);
    m_sid.resize(length);
    // The resized vector already counts as valid, so a failed copy has to empty it again.
    if (!::CopySid(length, m_sid.data(), sid)) m_sid.clear();
}

const SID* CSid::GetPSID() const
{
    return m_sid.empty() ? nullptr : reinterpret_cast<const SID*>(m_sid.data());
}

bool CSid::IsValid() const
{
    return !m_sid.empty();
}

std::wstring CSid::Sid() const
{
    if (!IsValid()) {
        ::SetLastError(ERROR_INVALID_SID);
        return std::wstring();
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(AsPSID(GetPSID()), &text)) return std::wstring();
    // The text is allocated with LocalAlloc. The holder frees it once the returned string has been
    // built from it.
    System::ScopedLocalMem textOwner(text);
    return std::wstring(text);
}

// Two empty SIDs are equal and an empty one never equals a valid one. EqualSid is therefore never
// handed a null pointer.
bool CSid::operator==(const CSid& other) const
{
    if (!IsValid() || !other.IsValid()) return IsValid() == other.IsValid();
    return ::EqualSid(AsPSID(GetPSID()), AsPSID(other.GetPSID())) != FALSE;
}

bool CDacl::AddAllowedAce(const CSid& sid, ACCESS_MASK accessMask, BYTE aceFlags)
{
    if (!sid.IsValid()) {
        ::SetLastError(ERROR_INVALID_SID);
        return false;
    }
    // Checked here rather than when the ACL is built, so that the failure belongs to this call.
    if (aceFlags & ~VALID_INHERIT_FLAGS) {
        ::SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    m_entries.push_back(Entry{sid, accessMask, aceFlags});
    // Drops the cached ACL so that the next GetPACL builds one with the new entry. Pointers from
    // earlier GetPACL calls are dead from here on.
    m_acl.clear();
    return true;
}

UINT CDacl::GetAceCount() const
{
    return static_cast<UINT>(m_entries.size());
}

const ACL* CDacl::GetPACL() const
{
    if (!m_acl.empty()) return reinterpret_cast<const ACL*>(m_acl.data());
    DWORD size = sizeof(ACL);
    // ACCESS_ALLOWED_ACE already contains the first DWORD of its SID, so that DWORD is taken off
    // before the full SID length is added. One entry for S-1-5-18 needs 8 bytes of ACL header plus
    // 12 - 4 + 12, so 28 in all.
    for (const Entry& entry : m_entries)
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(AsPSID(entry.sid.GetPSID()));
    std::vector<BYTE> buffer(size);
    ACL* acl = reinterpret_cast<ACL*>(buffer.data());
    if (!::InitializeAcl(acl, size, ACL_REVISION)) return nullptr;
    for (const Entry& entry : m_entries) {
        if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, entry.aceFlags, entry.accessMask,
                                     AsPSID(entry.sid.GetPSID())))
            return nullptr;
    }
    // The cache is filled only with a finished ACL. After a failure it stays empty and the next
    // call tries again.
    m_acl.swap(buffer);
    return reinterpret_cast<const ACL*>(m_acl.data());
}

CSecurityDesc::CSecurityDesc()
{
    // Fails only for a revision other than SECURITY_DESCRIPTOR_REVISION.
    ::InitializeSecurityDescriptor(&m_absolute, SECURITY_DESCRIPTOR_REVISION);
}

// The form is noted before MakeAbsolute changes it, since EndChange needs to know what to go back
// to. While the descriptor is self-relative, m_absolute is blank, so editing it without converting
// would lose the other pieces.
bool CSecurityDesc::SetOwner(const CSid& sid, bool defaulted)
{
    const bool selfRelative = IsSelfRelative();
    if (selfRelative && !MakeAbsolute()) return false;
    return EndChange(selfRelative, SetAbsoluteSid(Piece_Owner, sid, defaulted));
}

bool CSecurityDesc::SetGroup(const CSid& sid, bool defaulted)
{
    const bool selfRelative = IsSelfRelative();
    if (selfRelative && !MakeAbsolute()) return false;
    return EndChange(selfRelative, SetAbsoluteSid(Piece_Group, sid, defaulted));
}

bool CSecurityDesc::SetDacl(const CDacl& dacl, bool defaulted)
{
    const bool selfRelative = IsSelfRelative();
    if (selfRelative && !MakeAbsolute()) return false;
    return EndChange(selfRelative, SetAbsoluteDacl(dacl, defaulted));
}

bool CSecurityDesc::SetControl(SECURITY_DESCRIPTOR_CONTROL mask, SECURITY_DESCRIPTOR_CONTROL bits)
{
    const bool selfRelative = IsSelfRelative();
    if (selfRelative && !MakeAbsolute()) return false;
    return EndChange(selfRelative, ::SetSecurityDescriptorControl(&m_absolute, mask, bits) != FALSE);
}

// Runs after the change was tried, whether or not it worked, so that a failed setter still
// restores the form. When the change worked but the restoration did not, the result is false and
// the descriptor stays absolute with the change in it.
bool CSecurityDesc::EndChange(bool restoreSelfRelative, bool changed)
{
    if (!restoreSelfRelative) return changed;
    // The reason a change failed matters more than whether the form could be restored.
    const DWORD changeError = ::GetLastError();
    const bool restored = MakeSelfRelative();
    if (!changed) {
        ::SetLastError(changeError);
        return false;
    }
    return restored;
}

// The new SID is set in the descriptor before the old buffer goes. The swap leaves the old bytes
// in copy, which frees them on return, and a failure before it leaves the previous SID in place.
bool CSecurityDesc::SetAbsoluteSid(Piece piece, const CSid& sid, bool defaulted)
{
    if (!sid.IsValid()) {
        ::SetLastError(ERROR_INVALID_SID);
        return false;
    }
    const BYTE* bytes = reinterpret_cast<const BYTE*>(sid.GetPSID());
    std::vector<BYTE> copy(bytes, bytes + ::GetLengthSid(AsPSID(sid.GetPSID())));
    const BOOL set = piece == Piece_Owner ? ::SetSecurityDescriptorOwner(&m_absolute, copy.data(), defaulted)
                                          : ::SetSecurityDescriptorGroup(&m_absolute, copy.data(), defaulted);
    if (!set) return false;
    // A swap hands over the buffer itself, so the descriptor's pointer stays good.
    (piece == Piece_Owner ? m_owner : m_group).swap(copy);
    return true;
}

bool CSecurityDesc::SetAbsoluteDacl(const CDacl& dacl, bool defaulted)
{
    // This pointer belongs to the list's cache, so the bytes are copied. An empty list still
    // yields a real ACL, which grants no access, whereas a null DACL would let everyone in.
    const ACL* acl = dacl.GetPACL();
    if (!acl) return false;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(acl);
    std::vector<BYTE> copy(bytes, bytes + acl->AclSize);
    if (!::SetSecurityDescriptorDacl(&m_absolute, TRUE, reinterpret_cast<ACL*>(copy.data()), defaulted))
        return false;
    m_dacl.swap(copy);
    return true;
}

// Works on locals and touches the members only once the conversion has succeeded, so a failure
// leaves the self-relative form intact.
bool CSecurityDesc::MakeAbsolute()
{
    if (!IsSelfRelative()) return true;
    PSECURITY_DESCRIPTOR selfRelative = m_selfRelative.data();
    SECURITY_DESCRIPTOR absolute;
    DWORD absoluteSize = sizeof(absolute);
    DWORD daclSize = 0;
    DWORD saclSize = 0;
    DWORD ownerSize = 0;
    DWORD groupSize = 0;
    // The first call reports the sizes of the pieces. A descriptor with nothing in it needs no
    // buffers and converts at once.
    if (!::MakeAbsoluteSD(selfRelative, &absolute, &absoluteSize, nullptr, &daclSize, nullptr, &saclSize,
                          nullptr, &ownerSize, nullptr, &groupSize)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        std::vector<BYTE> dacl(daclSize);
        std::vector<BYTE> owner(ownerSize);
        std::vector<BYTE> group(groupSize);
        // No SACL buffer: this class never holds a SACL, and one would fail the call here.
        if (!::MakeAbsoluteSD(selfRelative, &absolute, &absoluteSize,
                              reinterpret_cast<ACL*>(DataOrNull(dacl)), &daclSize, nullptr, &saclSize,
                              DataOrNull(owner), &ownerSize, DataOrNull(group), &groupSize))
            return false;
        m_dacl.swap(dacl);
        m_owner.swap(owner);
        m_group.swap(group);
    }
    // The copied structure points into the buffers just swapped into the members. Clearing
    // m_selfRelative afterwards is what switches the form.
    m_absolute = absolute;
    m_selfRelative.clear();
    return true;
}

bool CSecurityDesc::MakeSelfRelative()
{
    if (IsSelfRelative()) return true;
    DWORD size = 0;
    if (!::MakeSelfRelativeSD(&m_absolute, nullptr, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // Even a descriptor without any pieces has a 20-byte header in this form, so the buffer is
    // never empty and IsSelfRelative can rely on that.
    std::vector<BYTE> buffer(size);
    if (!::MakeSelfRelativeSD(&m_absolute, buffer.data(), &size)) return false;
    // From here the new form is live. m_absolute is reset before the vectors it points into are
    // cleared.
    m_selfRelative.swap(buffer);
    ::InitializeSecurityDescriptor(&m_absolute, SECURITY_DESCRIPTOR_REVISION);
    m_owner.clear();
    m_group.clear();
    m_dacl.clear();
    return true;
}

bool CSecurityDesc::IsSelfRelative() const
{
    return !m_selfRelative.empty();
}

// In self-relative form a setter or a conversion replaces the buffer, so fetch the pointer again
// after any change.
const SECURITY_DESCRIPTOR* CSecurityDesc::GetPSECURITY_DESCRIPTOR() const
{
    return IsSelfRelative() ? reinterpret_cast<const SECURITY_DESCRIPTOR*>(m_selfRelative.data())
                            : &m_absolute;
}

// The result borrows the descriptor, so this object must outlive its use and stay unchanged
// meanwhile.
SECURITY_ATTRIBUTES CSecurityDesc::GetSecurityAttributes() const
{
    // The OS only reads the descriptor through this pointer.
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES),
                               const_cast<SECURITY_DESCRIPTOR*>(GetPSECURITY_DESCRIPTOR()), FALSE};
}

namespace Sids {

CSid System()
{
    return NtAuthoritySid({SECURITY_LOCAL_SYSTEM_RID});
}

CSid Admins()
{
    return NtAuthoritySid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

CSid Interactive()
{
    return NtAuthoritySid({SECURITY_INTERACTIVE_RID});
}

CSid Users()
{
    return NtAuthoritySid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
}

CSid HighIntegrity()
{
    return AuthoritySid(SECURITY_MANDATORY_LABEL_AUTHORITY, {SECURITY_MANDATORY_HIGH_RID});
}

}  // namespace Sids

}  // namespace ATL
