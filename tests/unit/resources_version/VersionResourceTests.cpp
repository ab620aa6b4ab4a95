// The version resource of each shipped program, read back as inventory tools and version checks
// read it: the fixed part and the English (United States, Unicode) strings, with the version and
// the names the build was configured with.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Version.h"
#include "support/ServiceHarness.h"

using namespace TestSupport;

namespace {

struct VersionBlock {
    std::vector<BYTE> data;
    bool Read(const std::wstring& path)
    {
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
        if (!size) return false;
        data.assign(size, 0);
        return ::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) != FALSE;
    }
    const VS_FIXEDFILEINFO* Fixed()
    {
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
            length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return info;
    }
    std::wstring String(const wchar_t* name)
    {
        wchar_t* text = nullptr;
        UINT length = 0;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!::VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&text), &length) || !text)
            return L"(missing)";
        return text;
    }
};

TEST(VersionResource, EveryProgramCarriesTheBuildsVersionAndNames)
{
    struct Row {
        const char* variable;  // the environment variable with the program's Unix path
        const wchar_t* originalFilename;
        const wchar_t* description;
    };
    const Row kRows[] = {
        {"WELKO_EXE", L"WelkoUpdate.exe", L"WelkoUpdate machine-wide update service"},
        {"WELKO_CLIENT_EXE", L"welko-client.exe", L"WelkoUpdate command-line client"},
    };
    const DWORD versionMS = MAKELONG(WELKO_VERSION_MINOR, WELKO_VERSION_MAJOR);
    const DWORD versionLS = MAKELONG(WELKO_VERSION_TWEAK, WELKO_VERSION_PATCH);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.variable);
        const char* unixPath = getenv(row.variable);
        ASSERT_NE(nullptr, unixPath);
        VersionBlock block;
        ASSERT_TRUE(block.Read(WindowsPathOfUnixPath(unixPath))) << "no version resource in " << unixPath;
        const VS_FIXEDFILEINFO* fixed = block.Fixed();
        ASSERT_NE(nullptr, fixed);
        EXPECT_EQ(VS_FFI_SIGNATURE, fixed->dwSignature);
        EXPECT_EQ(versionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(versionLS, fixed->dwFileVersionLS);
        EXPECT_EQ(versionMS, fixed->dwProductVersionMS);
        EXPECT_EQ(versionLS, fixed->dwProductVersionLS);
        EXPECT_EQ(static_cast<DWORD>(VFT_APP), fixed->dwFileType);
        EXPECT_EQ(Widen(WELKO_VERSION_TEXT), block.String(L"FileVersion"));
        EXPECT_EQ(Widen(WELKO_VERSION_TEXT), block.String(L"ProductVersion"));
        EXPECT_EQ(Widen(WELKO_COMPANY_NAME_TEXT), block.String(L"CompanyName"));
        EXPECT_EQ(Widen(WELKO_PRODUCT_NAME_TEXT), block.String(L"ProductName"));
        EXPECT_EQ(row.originalFilename, block.String(L"OriginalFilename"));
        EXPECT_EQ(row.description, block.String(L"FileDescription"));
    }
}

}  // namespace
