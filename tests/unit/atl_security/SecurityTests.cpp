// The security classes checked through the OS's own readers: SDDL text, GetAce walks, the
// descriptor's control bits, and a named mutex created with the log mutex's descriptor.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/atl/Security.h"
#include "platform/system/ScopedHolder.h"
#include "support/TestSupport.h"

namespace {

using ATL::CDacl;
using ATL::CSecurityDesc;
using ATL::CSid;

struct AceRow {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::wstring sid;

    bool operator==(const AceRow& other) const
    {
        return type == other.type && flags == other.flags && mask == other.mask && sid == other.sid;
    }
};

void PrintTo(const AceRow& row, std::ostream* out)
{
    *out << "{type " << int(row.type) << ", flags 0x" << std::hex << int(row.flags) << ", mask 0x" << row.mask
         << std::dec << ", " << TestSupport::Narrow(row.sid) << "}";
}

// The OS's text form, independent of CSid.
std::wstring SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return L"(ConvertSidToStringSidW failed)";
    System::ScopedLocalMem owner(text);
    return text;
}

std::vector<AceRow> ReadAces(const ACL* acl)
{
    std::vector<AceRow> rows;
    ACL* readable = const_cast<ACL*>(acl);
    ACL_SIZE_INFORMATION info = {};
    if (!::GetAclInformation(readable, &info, sizeof(info), AclSizeInformation)) {
        ADD_FAILURE() << "GetAclInformation failed: " << ::GetLastError();
        return rows;
    }
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(readable, i, &ace)) {
            ADD_FAILURE() << "GetAce " << i << " failed: " << ::GetLastError();
            break;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        AceRow row{header->AceType, header->AceFlags, 0, L"(not an access-allowed entry)"};
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            row.mask = allowed->Mask;
            row.sid = SidText(&allowed->SidStart);
        }
        rows.push_back(row);
    }
    return rows;
}

void ExpectAces(const std::vector<AceRow>& expected, const ACL* acl)
{
    ASSERT_NE(nullptr, acl);
    EXPECT_TRUE(::IsValidAcl(const_cast<ACL*>(acl)));
    EXPECT_EQ(ACL_REVISION, acl->AclRevision);
    const std::vector<AceRow> actual = ReadAces(acl);
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], actual[i]) << "entry " << i;
}

std::wstring Sddl(const SECURITY_DESCRIPTOR* descriptor, SECURITY_INFORMATION parts)
{
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(const_cast<SECURITY_DESCRIPTOR*>(descriptor),
                                                                SDDL_REVISION_1, parts, &text, nullptr))
        return L"(ConvertSecurityDescriptorToStringSecurityDescriptorW failed)";
    System::ScopedLocalMem owner(text);
    return text;
}

const SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

SECURITY_DESCRIPTOR_CONTROL ControlOf(const CSecurityDesc& descriptor)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    EXPECT_TRUE(::GetSecurityDescriptorControl(
        const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR()), &control, &revision));
    return control;
}

const ACL* DaclOf(const CSecurityDesc& descriptor)
{
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    ACL* dacl = nullptr;
    EXPECT_TRUE(::GetSecurityDescriptorDacl(
        const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR()), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    return dacl;
}

// The log file's mutex: every account that may log gets full access.
CDacl MutexDacl()
{
    CDacl dacl;
    EXPECT_TRUE(dacl.AddAllowedAce(ATL::Sids::System(), GENERIC_ALL));
    EXPECT_TRUE(dacl.AddAllowedAce(ATL::Sids::Admins(), GENERIC_ALL));
    EXPECT_TRUE(dacl.AddAllowedAce(ATL::Sids::Interactive(), GENERIC_ALL));
    return dacl;
}

const std::vector<AceRow> kMutexAces = {
    {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, L"S-1-5-18"},
    {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, L"S-1-5-32-544"},
    {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, L"S-1-5-4"},
};

// The process-wide COM descriptor: owner and group Administrators, execute rights for three
// identities.
void BuildComDescriptor(CSecurityDesc& descriptor)
{
    CDacl dacl;
    EXPECT_TRUE(dacl.AddAllowedAce(ATL::Sids::System(), COM_RIGHTS_EXECUTE));
    EXPECT_TRUE(dacl.AddAllowedAce(ATL::Sids::Admins(), COM_RIGHTS_EXECUTE));
    EXPECT_TRUE(dacl.AddAllowedAce(ATL::Sids::Interactive(), COM_RIGHTS_EXECUTE));
    EXPECT_TRUE(descriptor.SetOwner(ATL::Sids::Admins(), false));
    EXPECT_TRUE(descriptor.SetGroup(ATL::Sids::Admins(), false));
    EXPECT_TRUE(descriptor.SetDacl(dacl, false));
}

const std::vector<AceRow> kComAces = {
    {ACCESS_ALLOWED_ACE_TYPE, 0, 1, L"S-1-5-18"},
    {ACCESS_ALLOWED_ACE_TYPE, 0, 1, L"S-1-5-32-544"},
    {ACCESS_ALLOWED_ACE_TYPE, 0, 1, L"S-1-5-4"},
};

// SDDL writes access mask 1 as CC, its directory-service name.
const wchar_t kComSddl[] = L"O:BAG:BAD:(A;;CC;;;SY)(A;;CC;;;BA)(A;;CC;;;IU)";

TEST(CSidTest, WellKnownSidsHaveTheirTextFormsAndEqualTheSystemsOwn)
{
    struct Row {
        const char* name;
        CSid sid;
        const wchar_t* text;
        WELL_KNOWN_SID_TYPE type;
    };
    const Row rows[] = {
        {"System", ATL::Sids::System(), L"S-1-5-18", WinLocalSystemSid},
        {"Admins", ATL::Sids::Admins(), L"S-1-5-32-544", WinBuiltinAdministratorsSid},
        {"Interactive", ATL::Sids::Interactive(), L"S-1-5-4", WinInteractiveSid},
        {"Users", ATL::Sids::Users(), L"S-1-5-32-545", WinBuiltinUsersSid},
        {"HighIntegrity", ATL::Sids::HighIntegrity(), L"S-1-16-12288", WinHighLabelSid},
    };
    for (const Row& row : rows) {
        alignas(DWORD) BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(buffer);
        ASSERT_TRUE(::CreateWellKnownSid(row.type, nullptr, buffer, &size)) << row.name;
        const CSid systems(buffer);
        EXPECT_TRUE(row.sid.IsValid()) << row.name;
        EXPECT_EQ(row.text, row.sid.Sid()) << row.name;
        EXPECT_TRUE(row.sid == systems) << row.name;
        EXPECT_TRUE(::EqualSid(const_cast<SID*>(row.sid.GetPSID()), buffer)) << row.name;
    }
}

TEST(CSidTest, KeepsItsOwnCopyAndComparesBySid)
{
    DWORD buffer[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD size = sizeof(buffer);
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    const CSid admins(buffer);
    *::GetSidSubAuthority(buffer, 1) = DOMAIN_ALIAS_RID_USERS;
    EXPECT_EQ(L"S-1-5-32-544", admins.Sid()) << "the source buffer was changed after the copy";

    const CSid copy = admins;
    EXPECT_TRUE(copy == admins);
    EXPECT_EQ(L"S-1-5-32-544", copy.Sid());
    EXPECT_FALSE(admins == ATL::Sids::Users()) << "same authority and domain, other RID";
    EXPECT_FALSE(ATL::Sids::System() == ATL::Sids::Interactive());
    EXPECT_FALSE(CSid() == admins);
}

TEST(CSidTest, AnAbsentOrMalformedSidLeavesItEmpty)
{
    // Revision 2 does not exist; 16 sub-authorities are one more than a SID may have.
    alignas(DWORD) BYTE badRevision[] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    alignas(DWORD) BYTE tooMany[8 + 16 * sizeof(DWORD)] = {SID_REVISION, 16, 0, 0, 0, 0, 0, 5};
    struct Row {
        const char* name;
        PSID sid;
    };
    const Row rows[] = {{"null", nullptr}, {"revision 2", badRevision}, {"16 sub-authorities", tooMany}};
    for (const Row& row : rows) {
        ::SetLastError(ERROR_SUCCESS);
        const CSid sid(row.sid);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), ::GetLastError()) << row.name;
        EXPECT_FALSE(sid.IsValid()) << row.name;
        EXPECT_EQ(nullptr, sid.GetPSID()) << row.name;
        ::SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(L"", sid.Sid()) << row.name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), ::GetLastError()) << row.name;
        EXPECT_TRUE(sid == CSid()) << row.name;
    }
}

TEST(CDaclTest, LogFileAclHasOneUsersEntry)
{
    CDacl dacl;
    ASSERT_TRUE(dacl.AddAllowedAce(ATL::Sids::Users(), GENERIC_READ | GENERIC_WRITE | DELETE));
    EXPECT_EQ(1u, dacl.GetAceCount());
    ExpectAces({{ACCESS_ALLOWED_ACE_TYPE, 0, 0xC0010000, L"S-1-5-32-545"}}, dacl.GetPACL());
}

TEST(CDaclTest, AclFollowsEveryChangeAndKeepsInsertionOrder)
{
    CDacl dacl;
    const ACL* empty = dacl.GetPACL();
    ExpectAces({}, empty);

    ASSERT_TRUE(dacl.AddAllowedAce(ATL::Sids::Interactive(), GENERIC_READ));
    const ACL* first = dacl.GetPACL();
    ExpectAces({{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, L"S-1-5-4"}}, first);
    EXPECT_EQ(first, dacl.GetPACL()) << "no change, so the same ACL";

    ASSERT_TRUE(
        dacl.AddAllowedAce(ATL::Sids::System(), GENERIC_ALL, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE));
    EXPECT_EQ(2u, dacl.GetAceCount());
    ExpectAces(
        {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, L"S-1-5-4"},
         {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, GENERIC_ALL, L"S-1-5-18"}},
        dacl.GetPACL());

    const CDacl copy = dacl;
    ExpectAces(ReadAces(dacl.GetPACL()), copy.GetPACL());
}

TEST(CDaclTest, RefusesAnInvalidSidAndFlagsOtherThanInheritance)
{
    struct Row {
        const char* name;
        CSid sid;
        BYTE flags;
        DWORD error;
    };
    const Row rows[] = {
        {"empty SID", CSid(), 0, ERROR_INVALID_SID},
        {"audit flag", ATL::Sids::Users(), SUCCESSFUL_ACCESS_ACE_FLAG, ERROR_INVALID_FLAGS},
        {"inheritance and audit flags", ATL::Sids::Users(), OBJECT_INHERIT_ACE | FAILED_ACCESS_ACE_FLAG,
         ERROR_INVALID_FLAGS},
    };
    for (const Row& row : rows) {
        CDacl dacl;
        ::SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(dacl.AddAllowedAce(row.sid, GENERIC_READ, row.flags)) << row.name;
        EXPECT_EQ(row.error, ::GetLastError()) << row.name;
        EXPECT_EQ(0u, dacl.GetAceCount()) << row.name;
        ExpectAces({}, dacl.GetPACL());
    }
}

TEST(CSecurityDescTest, MutexDescriptorHasThreeFullAccessEntries)
{
    CSecurityDesc descriptor;
    ASSERT_TRUE(descriptor.SetDacl(MutexDacl()));
    EXPECT_TRUE(
        ::IsValidSecurityDescriptor(const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR())));
    EXPECT_FALSE(descriptor.IsSelfRelative());
    EXPECT_EQ(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)",
              Sddl(descriptor.GetPSECURITY_DESCRIPTOR(), kOwnerGroupDacl));
    ExpectAces(kMutexAces, DaclOf(descriptor));
    EXPECT_EQ(SE_DACL_PRESENT,
              ControlOf(descriptor) & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_SACL_PRESENT));
}

TEST(CSecurityDescTest, ComDescriptorHasAdministratorsAsOwnerAndGroupAndThreeExecuteEntries)
{
    CSecurityDesc descriptor;
    BuildComDescriptor(descriptor);
    ASSERT_TRUE(descriptor.MakeAbsolute());
    EXPECT_FALSE(descriptor.IsSelfRelative());
    const SECURITY_DESCRIPTOR* sd = descriptor.GetPSECURITY_DESCRIPTOR();
    EXPECT_TRUE(::IsValidSecurityDescriptor(const_cast<SECURITY_DESCRIPTOR*>(sd)));
    EXPECT_EQ(kComSddl, Sddl(sd, kOwnerGroupDacl));
    ExpectAces(kComAces, DaclOf(descriptor));

    const SECURITY_DESCRIPTOR_CONTROL notWanted =
        SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED | SE_DACL_DEFAULTED | SE_SACL_PRESENT | SE_SELF_RELATIVE;
    EXPECT_EQ(SE_DACL_PRESENT, ControlOf(descriptor) & (notWanted | SE_DACL_PRESENT));
    PSID owner = nullptr;
    BOOL ownerDefaulted = TRUE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(const_cast<SECURITY_DESCRIPTOR*>(sd), &owner, &ownerDefaulted));
    EXPECT_EQ(L"S-1-5-32-544", SidText(owner));
    EXPECT_FALSE(ownerDefaulted);
    PSID group = nullptr;
    BOOL groupDefaulted = TRUE;
    ASSERT_TRUE(::GetSecurityDescriptorGroup(const_cast<SECURITY_DESCRIPTOR*>(sd), &group, &groupDefaulted));
    EXPECT_EQ(L"S-1-5-32-544", SidText(group));
    EXPECT_FALSE(groupDefaulted);
}

TEST(CSecurityDescTest, DefaultedFlagsReachTheDescriptor)
{
    CDacl dacl;
    ASSERT_TRUE(dacl.AddAllowedAce(ATL::Sids::Users(), GENERIC_READ));
    CSecurityDesc descriptor;
    ASSERT_TRUE(descriptor.SetOwner(ATL::Sids::Admins(), true));
    ASSERT_TRUE(descriptor.SetGroup(ATL::Sids::Users(), true));
    ASSERT_TRUE(descriptor.SetDacl(dacl, true));
    const SECURITY_DESCRIPTOR_CONTROL defaulted = SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED | SE_DACL_DEFAULTED;
    EXPECT_EQ(defaulted, ControlOf(descriptor) & defaulted);
    EXPECT_EQ(L"O:BAG:BUD:(A;;GR;;;BU)", Sddl(descriptor.GetPSECURITY_DESCRIPTOR(), kOwnerGroupDacl));
}

TEST(CSecurityDescTest, SelfRelativeFormAndBackKeepTheContents)
{
    CSecurityDesc descriptor;
    BuildComDescriptor(descriptor);
    const SECURITY_DESCRIPTOR* absolute = descriptor.GetPSECURITY_DESCRIPTOR();
    ASSERT_TRUE(descriptor.MakeAbsolute()) << "already absolute";
    EXPECT_EQ(absolute, descriptor.GetPSECURITY_DESCRIPTOR()) << "a no-op on an absolute descriptor";

    ASSERT_TRUE(descriptor.MakeSelfRelative());
    EXPECT_TRUE(descriptor.IsSelfRelative());
    EXPECT_EQ(SE_SELF_RELATIVE, ControlOf(descriptor) & SE_SELF_RELATIVE);
    EXPECT_TRUE(
        ::IsValidSecurityDescriptor(const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR())));
    EXPECT_EQ(kComSddl, Sddl(descriptor.GetPSECURITY_DESCRIPTOR(), kOwnerGroupDacl));

    ASSERT_TRUE(descriptor.MakeAbsolute());
    EXPECT_FALSE(descriptor.IsSelfRelative());
    EXPECT_EQ(0, ControlOf(descriptor) & SE_SELF_RELATIVE);
    EXPECT_TRUE(
        ::IsValidSecurityDescriptor(const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR())));
    EXPECT_EQ(kComSddl, Sddl(descriptor.GetPSECURITY_DESCRIPTOR(), kOwnerGroupDacl));
    ExpectAces(kComAces, DaclOf(descriptor));
}

TEST(CSecurityDescTest, ChangesToASelfRelativeDescriptorKeepItsForm)
{
    CSecurityDesc descriptor;
    BuildComDescriptor(descriptor);
    ASSERT_TRUE(descriptor.MakeSelfRelative());

    ASSERT_TRUE(descriptor.SetDacl(MutexDacl()));
    ASSERT_TRUE(descriptor.SetGroup(ATL::Sids::Users()));
    EXPECT_TRUE(descriptor.IsSelfRelative());
    EXPECT_TRUE(
        ::IsValidSecurityDescriptor(const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR())));
    const std::wstring changed = L"O:BAG:BUD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";
    EXPECT_EQ(changed, Sddl(descriptor.GetPSECURITY_DESCRIPTOR(), kOwnerGroupDacl));

    ::SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(descriptor.SetOwner(CSid()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), ::GetLastError());
    EXPECT_TRUE(descriptor.IsSelfRelative());
    EXPECT_EQ(changed, Sddl(descriptor.GetPSECURITY_DESCRIPTOR(), kOwnerGroupDacl))
        << "a refused change changes nothing";
}

TEST(CSecurityDescTest, NamedMutexWithTheMutexDescriptorIsCreatedThenOpened)
{
    CSecurityDesc descriptor;
    ASSERT_TRUE(descriptor.SetDacl(MutexDacl()));
    SECURITY_ATTRIBUTES attributes = descriptor.GetSecurityAttributes();
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), attributes.nLength);
    EXPECT_EQ(descriptor.GetPSECURITY_DESCRIPTOR(), attributes.lpSecurityDescriptor);
    EXPECT_FALSE(attributes.bInheritHandle);

    const std::wstring name = L"Global\\WelkoSecurityTests-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(::GetTickCount());
    System::ScopedHandle created(::CreateMutexW(&attributes, FALSE, name.c_str()));
    const DWORD createError = ::GetLastError();
    ASSERT_TRUE(created.IsValid()) << "CreateMutexW failed: " << createError;
    EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), createError);

    System::ScopedHandle opened(::CreateMutexW(&attributes, FALSE, name.c_str()));
    const DWORD openError = ::GetLastError();
    ASSERT_TRUE(opened.IsValid()) << "second CreateMutexW failed: " << openError;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), openError);

    // The object carries the entries the descriptor gave it, in their order.
    PSECURITY_DESCRIPTOR objectDescriptor = nullptr;
    ACL* objectDacl = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              ::GetSecurityInfo(created.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &objectDacl, nullptr, &objectDescriptor));
    System::ScopedLocalMem objectDescriptorOwner(objectDescriptor);
    const std::vector<AceRow> aces = ReadAces(objectDacl);
    ASSERT_EQ(kMutexAces.size(), aces.size());
    for (size_t i = 0; i < aces.size(); ++i) EXPECT_EQ(kMutexAces[i].sid, aces[i].sid) << "entry " << i;
}

}  // namespace
