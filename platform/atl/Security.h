// ATL's security classes as the service uses them: CSid (a copied SID), CDacl (an ordered list of
// access-allowed entries that yields a real ACL) and CSecurityDesc (a descriptor that owns every
// piece it points into, in absolute or self-relative form), with the well-known identities in
// ATL::Sids. A false result leaves its reason as the thread's last error, as OS functions do.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ATL {

class CSid {
public:
    // An empty SID: not valid, no text form.
    CSid() = default;
    // Copies sid. An absent or malformed SID leaves the object empty, with ERROR_INVALID_SID.
    explicit CSid(PSID sid);

    const SID* GetPSID() const;
    bool IsValid() const;
    // The "S-1-..." text form; empty (with the reason as last error) when it cannot be made.
    std::wstring Sid() const;

    bool operator==(const CSid& other) const;

private:
    std::vector<BYTE> m_sid;
};

// An ordered list of access-allowed entries. The ACL is built on demand and kept until the list
// changes again.
class CDacl {
public:
    // aceFlags takes the inheritance flags only (VALID_INHERIT_FLAGS).
    bool AddAllowedAce(const CSid& sid, ACCESS_MASK accessMask, BYTE aceFlags = 0);
    UINT GetAceCount() const;
    // An ACL of revision ACL_REVISION with the entries in the order they were added; null (with the
    // reason as last error) when it cannot be built. Valid until the next change to this list.
    const ACL* GetPACL() const;

private:
    struct Entry {
        CSid sid;
        ACCESS_MASK accessMask;
        BYTE aceFlags;
    };
    std::vector<Entry> m_entries;
    mutable std::vector<BYTE> m_acl;
};

// A security descriptor with owner, primary group and DACL (never a SACL). It holds its own copies
// of them, so the descriptor stays valid for the object's whole life; it is neither copied nor
// moved, because the absolute form points into the object itself.
class CSecurityDesc {
public:
    CSecurityDesc();
    CSecurityDesc(const CSecurityDesc&) = delete;
    CSecurityDesc& operator=(const CSecurityDesc&) = delete;

    // The setters keep the descriptor in the form it has.
    bool SetOwner(const CSid& sid, bool defaulted = false);
    bool SetGroup(const CSid& sid, bool defaulted = false);
    bool SetDacl(const CDacl& dacl, bool defaulted = false);
    // Sets the control bits in mask to the values in bits (SetSecurityDescriptorControl's rules:
    // only the inheritance bits, such as SE_DACL_PROTECTED, can be set this way).
    bool SetControl(SECURITY_DESCRIPTOR_CONTROL mask, SECURITY_DESCRIPTOR_CONTROL bits);

    // Both are no-ops on a descriptor that already has the requested form.
    bool MakeAbsolute();
    bool MakeSelfRelative();
    bool IsSelfRelative() const;

    const SECURITY_DESCRIPTOR* GetPSECURITY_DESCRIPTOR() const;
    // Attributes for creating an object with this descriptor; the handle is not inheritable.
    SECURITY_ATTRIBUTES GetSecurityAttributes() const;

private:
    enum Piece { Piece_Owner, Piece_Group };

    // Ends a change made in absolute form: back to self-relative form if the descriptor had it.
    bool EndChange(bool restoreSelfRelative, bool changed);
    bool SetAbsoluteSid(Piece piece, const CSid& sid, bool defaulted);
    bool SetAbsoluteDacl(const CDacl& dacl, bool defaulted);

    // Absolute form: m_absolute points into m_owner, m_group and m_dacl.
    SECURITY_DESCRIPTOR m_absolute;
    std::vector<BYTE> m_owner;
    std::vector<BYTE> m_group;
    std::vector<BYTE> m_dacl;
    // Self-relative form: the whole descriptor; the absolute pieces are then empty.
    std::vector<BYTE> m_selfRelative;
};

namespace Sids {

CSid System();         // S-1-5-18, LocalSystem
CSid Admins();         // S-1-5-32-544, BUILTIN\Administrators
CSid Interactive();    // S-1-5-4, NT AUTHORITY\INTERACTIVE
CSid Users();          // S-1-5-32-545, BUILTIN\Users
CSid HighIntegrity();  // S-1-16-12288, Mandatory Label\High Mandatory Level

}  // namespace Sids

}  // namespace ATL
