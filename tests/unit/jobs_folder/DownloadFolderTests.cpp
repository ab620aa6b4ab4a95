// The folder that installers are downloaded to. Wine keeps no file access lists and runs every
// process as one user, so a folder that another account owns cannot be made here; what can be
// shown is the path, the reuse of the service's own folder, that anything else standing under
// the folder's name is passed by untouched for a fresh folder, and which paths count as inside.
#include <gtest/gtest.h>

#include "jobs/DownloadFolder.h"
#include "platform/atl/Security.h"
#include "platform/system/ScopedHolder.h"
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
    System::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (!find) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L".." && name != Jobs::kDownloadFolderName) names.push_back(name);
    } while (::FindNextFileW(find.Get(), &data));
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

// Runs a Unix command of the machine on the Unix names of paths (Wine can start Unix programs but
// not wait for them): false when not under Wine or the command cannot start.
bool RunUnix(const wchar_t* program, const wchar_t* options, const std::vector<std::wstring>& paths)
{
    using UnixName = char*(CDECL*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixName>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (!unixName) return false;
    std::wstring command = std::wstring(L"Z:\\bin\\") + program + L" " + options;
    for (const std::wstring& path : paths) {
        char* name = unixName(path.c_str());
        if (!name) return false;
        command += L" \"" + TestSupport::Widen(name) + L"\"";
        ::HeapFree(::GetProcessHeap(), 0, name);
    }
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    const std::wstring image = std::wstring(L"Z:\\bin\\") + program;
    if (!::CreateProcessW(image.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    System::ScopedHandle processHandle(process.hProcess), threadHandle(process.hThread);
    return true;
}

// Waits at most 5 s for path to come into being (exists) or to go (!exists).
bool WaitForPath(const std::wstring& path, bool exists)
{
    for (int i = 0; i < 100; ++i) {
        if ((Attributes(path) != INVALID_FILE_ATTRIBUTES) == exists) return true;
        ::Sleep(50);
    }
    return false;
}

// A Unix symbolic link at link pointing to target, made the way a local user of the machine
// would make it; Wine shows it as a reparse point.
bool PlantUnixLink(const std::wstring& target, const std::wstring& link)
{
    return RunUnix(L"ln", L"-s", {target, link}) && WaitForPath(link, true);
}

// Removes the link itself: Wine's RemoveDirectoryW would remove the link's target instead.
bool RemoveUnixLink(const std::wstring& link)
{
    return RunUnix(L"rm", L"-f", {link}) && WaitForPath(link, false);
}

std::vector<std::wstring> AllEntries(const std::wstring& folder)
{
    std::vector<std::wstring> names = OtherEntries(folder);
    if (Attributes(folder + L"\\WelkoUpdate") != INVALID_FILE_ATTRIBUTES) names.push_back(L"WelkoUpdate");
    return names;
}

// Whatever a user planted under the folder's name is passed by: not moved (a file held open
// without sharing cannot be, and under Wine moving a link moves its target), not opened, not
// written. The download goes into a fresh folder of the service's own beside it.
TEST(DownloadFolder, SomethingElseUnderTheNameIsLeftAloneAndAFreshFolderUsed)
{
    enum Plant { Plant_File, Plant_OpenFile, Plant_Link };
    struct Case {
        const char* name;
        Plant plant;
    };
    const Case kCases[] = {
        {"a file", Plant_File},
        {"a file held open without sharing", Plant_OpenFile},
        {"a link to a folder elsewhere", Plant_Link},
    };
    for (const Case& c : kCases) {
        ScratchFolder temp, elsewhere;
        const std::wstring planted = temp.File(L"WelkoUpdate");
        const std::wstring target = elsewhere.File(L"target");
        System::ScopedHandle held;
        if (c.plant == Plant_Link) {
            ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr)) << c.name;
            if (!PlantUnixLink(target, planted)) {
                ADD_FAILURE() << c.name << ": could not make the link";
                continue;
            }
        } else {
            held.Reset(::CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(held) << c.name;
            DWORD written = 0;
            ::WriteFile(held.Get(), "planted", 7, &written, nullptr);
            if (c.plant == Plant_File) held.Close();
        }
        const DWORD plantedAttributes = Attributes(planted);

        std::wstring folder;
        ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp.Path(), folder)) << c.name;
        const std::wstring prefix = temp.Path() + L"\\WelkoUpdate-";
        EXPECT_EQ(prefix.size() + 36 + 1, folder.size()) << c.name << ": " << TestSupport::Narrow(folder);
        EXPECT_EQ(0u, folder.find(prefix)) << c.name << ": " << TestSupport::Narrow(folder);
        EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY,
                  Attributes(folder) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            << c.name << ": a plain folder of its own";
        EXPECT_EQ(2u, AllEntries(temp.Path()).size())
            << c.name << ": the plant and the fresh folder, nothing else";

        EXPECT_EQ(plantedAttributes, Attributes(planted)) << c.name << ": the plant stays under its name";
        if (c.plant == Plant_Link) {
            EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, Attributes(target)) << c.name << ": the link's target stays";
            EXPECT_TRUE(OtherEntries(target).empty()) << c.name << ": nothing was written through the link";
            EXPECT_FALSE(Jobs::IsInDownloadFolder(temp.Path(), planted + L"\\WEL1.tmp")) << c.name;
            EXPECT_TRUE(RemoveUnixLink(planted)) << c.name;  // before the scratch folder would follow it
        } else {
            held.Close();
            EXPECT_EQ(7u, TestSupport::ReadFileBytes(planted).size())
                << c.name << ": the plant is kept as it was";
        }
        EXPECT_TRUE(Jobs::IsInDownloadFolder(temp.Path(), folder + L"WEL1.tmp")) << c.name;

        std::wstring again;
        ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp.Path(), again)) << c.name;
        EXPECT_NE(folder, again) << c.name << ": each fresh folder is new, never one found lying there";
    }
}

// Which recorded files the service may schedule for deletion: only those straight inside a
// download folder of its own, however the path is spelt.
TEST(DownloadFolder, OnlyFilesStraightInsideItsOwnFolderAreItsOwn)
{
    ScratchFolder temp;
    std::wstring folder;
    ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp.Path(), folder));
    const std::wstring base = temp.Path();
    ASSERT_TRUE(::CreateDirectoryW((base + L"\\WelkoUpdate2").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((base + L"\\WelkoUpdate-not-a-guid").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((folder + L"sub").c_str(), nullptr));
    for (const wchar_t* file : {L"\\WelkoUpdate\\WEL1.tmp", L"\\WelkoUpdate2\\WEL1.tmp", L"\\WEL1.tmp",
                                L"\\WelkoUpdate\\sub\\WEL1.tmp"}) {
        const System::ScopedFileHandle made(
            ::CreateFileW((base + file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(made.IsValid()) << TestSupport::Narrow(file);
    }
    wchar_t shortName[MAX_PATH] = {};
    ::GetShortPathNameW((base + L"\\WelkoUpdate\\WEL1.tmp").c_str(), shortName, MAX_PATH);
    wchar_t shortOther[MAX_PATH] = {};
    ::GetShortPathNameW((base + L"\\WelkoUpdate2\\WEL1.tmp").c_str(), shortOther, MAX_PATH);
    // Both folder names are longer than 8 characters: their short forms carry a "~".
    ASSERT_NE(std::wstring::npos, std::wstring(shortName).find(L"~")) << TestSupport::Narrow(shortName);
    ASSERT_NE(std::wstring::npos, std::wstring(shortOther).find(L"~")) << TestSupport::Narrow(shortOther);
    std::wstring upper = base + L"\\WELKOUPDATE\\wel1.TMP";
    for (wchar_t& ch : upper) ch = static_cast<wchar_t>(::towupper(ch));

    struct Case {
        const char* name;
        std::wstring path;
        bool inside;
    };
    const Case kCases[] = {
        {"a file in it", base + L"\\WelkoUpdate\\WEL1.tmp", true},
        {"a name not made yet", base + L"\\WelkoUpdate\\WEL2.tmp", true},
        {"another case", upper, true},
        {"a short name", shortName, true},
        {"through .. back into it", base + L"\\WelkoUpdate2\\..\\WelkoUpdate\\WEL1.tmp", true},
        {"a longer folder name", base + L"\\WelkoUpdate2\\WEL1.tmp", false},
        {"a short name of the longer folder", shortOther, false},
        {"out through ..", base + L"\\WelkoUpdate\\..\\WEL1.tmp", false},
        {"the temporary folder itself", base + L"\\WEL1.tmp", false},
        {"a folder inside it", base + L"\\WelkoUpdate\\sub\\WEL1.tmp", false},
        {"the folder", base + L"\\WelkoUpdate", false},
        {"a stream of a file in it", base + L"\\WelkoUpdate\\WEL1.tmp:x", false},
        {"a fresh folder's name without a GUID", base + L"\\WelkoUpdate-not-a-guid\\WEL1.tmp", false},
        {"nothing", L"", false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(c.inside, Jobs::IsInDownloadFolder(base, c.path))
            << c.name << ": " << TestSupport::Narrow(c.path);
    // Without a folder the check uses the process's temporary folder, which the scratch folder
    // is inside of, not equal to.
    EXPECT_FALSE(Jobs::IsInDownloadFolder(base + L"\\WelkoUpdate\\WEL1.tmp"));

    // A temporary folder at the root of a drive.
    std::wstring rootFolder;
    ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(L"C:\\", rootFolder));
    EXPECT_TRUE(Jobs::IsInDownloadFolder(L"C:\\", rootFolder + L"WEL1.tmp"));
    ::RemoveDirectoryW(rootFolder.c_str());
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

TEST(TempPathResult, WhatTheCallGaveForABufferOf260)
{
    struct Case {
        DWORD length;
        DWORD lastError;
        HRESULT expected;
        const char* why;
    };
    const Case kCases[] = {
        {0, ERROR_FILENAME_EXCED_RANGE, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "the call failed"},
        {0, ERROR_SUCCESS, E_FAIL, "a failure that left no error is still a failure"},
        {9, ERROR_SUCCESS, S_OK, "C:\\Temp\\ was written"},
        {259, ERROR_SUCCESS, S_OK, "the longest name that fits with its NUL"},
        {260, ERROR_SUCCESS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "no room for the NUL"},
        {261, ERROR_SUCCESS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "the size a longer name needs"},
        {32767, ERROR_SUCCESS, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "a name far too long"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.expected, Jobs::TempPathResult(c.length, MAX_PATH, c.lastError)) << c.why;
}

// The worker downloads into the folder under GetTempFolder, and only files there may be scheduled
// for deletion: both questions go through the one rule.
TEST(TempFolder, IsTheProcessTemporaryFolderAndHoldsTheDownloadFolder)
{
    wchar_t expected[MAX_PATH] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH, expected);
    ASSERT_GT(length, 0u);
    std::wstring temp;
    ASSERT_EQ(S_OK, Jobs::GetTempFolder(temp));
    EXPECT_EQ(std::wstring(expected, length), temp);
    EXPECT_EQ(L'\\', temp.back());

    std::wstring folder;
    ASSERT_EQ(S_OK, Jobs::PrepareDownloadFolder(temp, folder));
    EXPECT_TRUE(Jobs::IsInDownloadFolder(folder + L"WEL1.tmp"));
    EXPECT_FALSE(Jobs::IsInDownloadFolder(temp + L"WEL1.tmp"));
}

}  // namespace
