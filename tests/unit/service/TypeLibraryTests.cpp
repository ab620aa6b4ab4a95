// The type library embedded as TYPELIB 1: its identity and the order, kinds and members of its
// types, as clients are built against them.
#include <gtest/gtest.h>

#include "ServiceLib.h"
#include "UpdaterLib.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComPtr.h"
#include "support/TestSupport.h"

namespace {

ATL::CComPtr<ITypeLib> LoadEmbeddedLibrary()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    ATL::CComPtr<ITypeLib> library;
    EXPECT_EQ(S_OK, ::LoadTypeLib(path, &library));
    return library;
}

std::wstring NameOf(ITypeInfo* info, MEMBERID id = MEMBERID_NIL)
{
    ATL::CComBSTR name;
    info->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
    return name.m_str ? std::wstring(name.m_str) : std::wstring();
}

struct Member {
    const GUID* owner;
    const wchar_t* name;
    DISPID id;
};

// Every member's DISPID, looked up by name in the type information of its owner.
void ExpectDispIds(ITypeLib* library, const Member* members, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Member& m = members[i];
        ATL::CComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(*m.owner, &info));
        LPOLESTR names[] = {const_cast<LPOLESTR>(m.name)};
        MEMBERID id = 0;
        EXPECT_EQ(S_OK, info->GetIDsOfNames(names, 1, &id)) << TestSupport::Narrow(m.name);
        EXPECT_EQ(m.id, id) << TestSupport::Narrow(m.name);
    }
}

TEST(ServiceLibrary, IdentityIsTheDeclaredOne)
{
    ATL::CComPtr<ITypeLib> library = LoadEmbeddedLibrary();
    ASSERT_TRUE(library);
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(LIBID_ServiceLib, attributes->guid))
        << "the library registers under its own GUID";
    EXPECT_EQ(1, attributes->wMajorVerNum);
    EXPECT_EQ(0, attributes->wMinorVerNum);
    EXPECT_EQ(1033u, attributes->lcid);
    library->ReleaseTLibAttr(attributes);
}

TEST(ServiceLibrary, TypesInOrder)
{
    ATL::CComPtr<ITypeLib> library = LoadEmbeddedLibrary();
    ASSERT_TRUE(library);
    struct Expected {
        const wchar_t* name;
        TYPEKIND kind;
        const GUID* guid;
    };
    // The interface stands first: with a dispinterface before it, the library that this build's
    // widl writes cannot marshal the interface between processes.
    const Expected kTypes[] = {
        {L"IWelkoUpdater", TKIND_DISPATCH, &IID_IWelkoUpdater},  // a dual interface shows its dispatch half
        {L"EnumJobState", TKIND_ENUM, nullptr},
        {L"_IWelkoUpdaterEvents", TKIND_DISPATCH, &DIID__IWelkoUpdaterEvents},
        {L"WelkoUpdater", TKIND_COCLASS, &CLSID_WelkoUpdater},
    };
    ASSERT_EQ(ARRAYSIZE(kTypes), library->GetTypeInfoCount());
    for (UINT i = 0; i < ARRAYSIZE(kTypes); ++i) {
        ATL::CComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, library->GetTypeInfo(i, &info));
        EXPECT_EQ(kTypes[i].name, NameOf(info)) << "type " << i;
        TYPEKIND kind;
        ASSERT_EQ(S_OK, library->GetTypeInfoType(i, &kind));
        EXPECT_EQ(kTypes[i].kind, kind) << TestSupport::Narrow(kTypes[i].name);
        if (kTypes[i].guid) {
            TYPEATTR* attr = nullptr;
            ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
            EXPECT_TRUE(IsEqualGUID(*kTypes[i].guid, attr->guid)) << TestSupport::Narrow(kTypes[i].name);
            info->ReleaseTypeAttr(attr);
        }
    }
}

TEST(ServiceLibrary, DispatchIdsOfTheUpdaterAndItsEvents)
{
    ATL::CComPtr<ITypeLib> library = LoadEmbeddedLibrary();
    ASSERT_TRUE(library);
    const Member kMembers[] = {
        {&IID_IWelkoUpdater, L"BeginDownload", 1},
        {&IID_IWelkoUpdater, L"CancelDownload", 2},
        {&IID_IWelkoUpdater, L"InstallUpdate", 3},
        {&IID_IWelkoUpdater, L"DownloadState", 4},
        {&DIID__IWelkoUpdaterEvents, L"DownloadStateChange", 1},
        {&DIID__IWelkoUpdaterEvents, L"DownloadProgressChange", 2},
    };
    ExpectDispIds(library, kMembers, ARRAYSIZE(kMembers));
}

}  // namespace

namespace {

TEST(UpdaterLibrary, SecondTypeLibraryResourceHoldsTheJobInterface)
{
    wchar_t path[MAX_PATH + 2] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscat(path, L"\\2");
    ATL::CComPtr<ITypeLib> library;
    ASSERT_EQ(S_OK, ::LoadTypeLib(path, &library));
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(LIBID_UpdaterLib, attributes->guid));
    EXPECT_EQ(1, attributes->wMajorVerNum);
    EXPECT_EQ(1033u, attributes->lcid);
    library->ReleaseTLibAttr(attributes);

    const wchar_t* const kNames[] = {L"IWelkoUpdaterJob", L"EnumJobState", L"_IWelkoUpdaterJobEvents"};
    ASSERT_EQ(ARRAYSIZE(kNames), library->GetTypeInfoCount()) << "no coclasses";
    for (UINT i = 0; i < ARRAYSIZE(kNames); ++i) {
        ATL::CComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, library->GetTypeInfo(i, &info));
        EXPECT_EQ(kNames[i], NameOf(info)) << "type " << i;
    }

    const Member kMembers[] = {
        {&IID_IWelkoUpdaterJob, L"Start", 1},
        {&IID_IWelkoUpdaterJob, L"Cancel", 2},
        {&IID_IWelkoUpdaterJob, L"Complete", 3},
        {&IID_IWelkoUpdaterJob, L"State", 4},
        {&IID_IWelkoUpdaterJob, L"FileName", 5},
        {&IID_IWelkoUpdaterJob, L"Progress", 6},
        {&IID_IWelkoUpdaterJob, L"Parameters", 7},
        {&DIID__IWelkoUpdaterJobEvents, L"JobStateChange", 1},
        {&DIID__IWelkoUpdaterJobEvents, L"JobProgressChange", 2},
    };
    ExpectDispIds(library, kMembers, ARRAYSIZE(kMembers));
}

}  // namespace
