// The folder that installers are downloaded to. Wine keeps no file access lists and runs every
// process as one user, so a folder that another account owns cannot be made here; what can be
// shown is the path, the reuse of the service's own folder, and that anything else standing under
// the folder's name is moved aside rather than used.
#include <gtest/gtest.h>

#include "jobs/DownloadFolder.h"
#include "platform/atl/Security.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::ScratchFolder;

DWORD Attributes(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str());
}

// Names in the scratch folder other than the download folder itself.
std::vector<std::wstring> OtherEntries(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L".." && name != Jobs::kDownloadFolderName) names.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
}

TEST(DownloadFolder, MadeInsideTheTemporaryFolder)
{
    ScratchFolder temp;
    for (const std::wstring& given : {temp.Path(), temp.Path() + L"\\"}) {
        std::wstring folder;
        ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(given, folder)) << TestSupport::Narrow(given);
        EXPECT_EQ(temp.Path() + L"\\WelkoUpdate\\", folder);
        const DWORD attributes = Attributes(folder);
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    EXPECT_TRUE(OtherEntries(temp.Path()).empty()) << "the service's own folder is reused as it is";
}

TEST(DownloadFolder, TemporaryFileGoesIntoIt)
{
    ScratchFolder temp;
    std::wstring folder;
    ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp.Path(), folder));
    wchar_t file[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempFileNameW(folder.c_str(), L"WEL", 0, file));
    EXPECT_EQ(0, wcsncmp(file, folder.c_str(), folder.size())) << TestSupport::Narrow(file);
    EXPECT_EQ(0, wcsncmp(file + folder.size(), L"WEL", 3));
    ::DeleteFileW(file);
}

TEST(DownloadFolder, SomethingElseUnderTheNameIsMovedAside)
{
    ScratchFolder temp;
    const std::wstring planted = temp.File(L"WelkoUpdate");
    // A file where the folder should be: a user's plant that a folder check must not accept.
    {
        HANDLE file = ::CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        ::WriteFile(file, "planted", 7, &written, nullptr);
        ::CloseHandle(file);
    }
    std::wstring folder;
    ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp.Path(), folder));
    EXPECT_TRUE(Attributes(planted) & FILE_ATTRIBUTE_DIRECTORY) << "a fresh folder stands under the name";
    const auto others = OtherEntries(temp.Path());
    ASSERT_EQ(1u, others.size());
    EXPECT_EQ(0u, others[0].find(L"WelkoUpdate.untrusted-")) << TestSupport::Narrow(others[0]);
    EXPECT_EQ(7u, TestSupport::ReadFileBytes(temp.File(others[0])).size()) << "the plant is kept, not used";
}

TEST(DownloadFolder, OnlyTheMachineAdministratorsOrTheServiceMayOwnIt)
{
    struct Case {
        const char* name;
        ATL::CSid sid;
        bool trusted;
    };
    const Case kCases[] = {
        {"LocalSystem", ATL::Sids::System(), true},
        {"Administrators", ATL::Sids::Admins(), true},
        {"Users", ATL::Sids::Users(), false},
        {"Interactive", ATL::Sids::Interactive(), false},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.trusted, Jobs::IsTrustedFolderOwner(const_cast<SID*>(c.sid.GetPSID()))) << c.name;
}

TEST(DownloadFolder, TooLongAPathIsRefused)
{
    std::wstring folder;
    const std::wstring temp = L"C:\\" + std::wstring(250, L'x');
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), Jobs::PrepareDownloadFolder(temp, folder));
    EXPECT_TRUE(folder.empty());
}

}  // namespace
