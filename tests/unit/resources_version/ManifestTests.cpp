// The service executable's manifest, read back from the built program: it runs as its caller
// (asInvoker, no UI access) and names every system from Vista to Windows 10 and 11 as supported.
// Without those names Windows 8.1 and later report themselves as 6.2 to the program, and the
// version classes would take them for Windows 8.
//
// Wine keeps the same rule, so the effect is shown for real: this test program carries the same
// manifest resource, and a copy of it started with Wine's per-program Windows version set
// (HKCU\Software\Wine\AppDefaults\<program>\Version) reports the version class it sees.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "security/AccessTokens.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

using namespace TestSupport;

namespace {

// The process manifest (RT_MANIFEST 1) of a module as its text; empty when there is none.
std::string ManifestOf(HMODULE module)
{
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!found) return "";
    HGLOBAL loaded = ::LoadResource(module, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) return "";
    return std::string(static_cast<const char*>(data), ::SizeofResource(module, found));
}

std::string ManifestOfFile(const std::wstring& path)
{
    System::ScopedModule module(
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!module) return "";
    return ManifestOf(module.Get());
}

std::vector<std::string> Matches(const std::string& text, const std::string& pattern)
{
    std::vector<std::string> found;
    const std::regex expression(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it)
        found.push_back((*it)[1].str());
    return found;
}

std::wstring Environment(const wchar_t* name)
{
    wchar_t value[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    return (length > 0 && length < ARRAYSIZE(value)) ? value : L"";
}

const wchar_t kChildOutputVariable[] = L"WELKO_MANIFEST_CHILD_OUTPUT";

}  // namespace

TEST(Manifest, ServiceRunsAsItsCallerAndNamesEverySupportedSystem)
{
    const char* unixPath = getenv("WELKO_EXE");
    ASSERT_NE(nullptr, unixPath);
    const std::string manifest = ManifestOfFile(WindowsPathOfUnixPath(unixPath));
    ASSERT_FALSE(manifest.empty()) << "no manifest resource in " << unixPath;

    EXPECT_EQ(std::vector<std::string>{"asInvoker"},
              Matches(manifest, R"re(<requestedExecutionLevel\s+level="([^"]*)")re"));
    EXPECT_EQ(std::vector<std::string>{"false"}, Matches(manifest, R"re(uiAccess="([^"]*)")re"));
    // The names count only inside the compatibility element of its own namespace.
    const std::vector<std::string> sections = Matches(
        manifest,
        R"re(<compatibility\s+xmlns="urn:schemas-microsoft-com:compatibility\.v1">\s*<application>([\s\S]*?)</application>)re");
    ASSERT_EQ(1u, sections.size()) << manifest;
    const std::vector<std::string> expected = {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
    };
    EXPECT_EQ(expected, Matches(sections[0], R"re(<supportedOS\s+Id="([^"]*)"\s*/>)re"));

    // What the next test shows of this program's manifest holds for the service's.
    EXPECT_EQ(manifest, ManifestOf(nullptr)) << "the test program carries a manifest of its own";
}

// Started by the next test only: writes the version the process sees and its class.
TEST(Manifest, ChildReportsTheVersionItSees)
{
    const std::wstring output = Environment(kChildOutputVariable);
    if (output.empty()) GTEST_SKIP() << "runs only as a child of Manifest.VersionClassesSeeTheRealVersion";
    OSVERSIONINFOW info = {sizeof(info)};
    ASSERT_TRUE(::GetVersionExW(&info));
    std::ofstream file(Narrow(output));
    file << info.dwMajorVersion << "." << info.dwMinorVersion << " " << static_cast<int>(GetOsVersionClass());
}

TEST(Manifest, VersionClassesSeeTheRealVersion)
{
    struct Row {
        const wchar_t* wineVersion;
        const char* version;  // major.minor as GetVersionEx reports it
        OsVersionClass osClass;
    };
    const Row kRows[] = {
        {L"win7", "6.1", OsVersion_Win7},
        {L"win8", "6.2", OsVersion_Win8},
        {L"win81", "6.3", OsVersion_Later},
        {L"win10", "10.0", OsVersion_Later},
    };
    wchar_t exe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring name = exe;
    name = name.substr(name.find_last_of(L'\\') + 1);
    const std::wstring appDefaults = L"Software\\Wine\\AppDefaults\\" + name;
    const bool keyExisted = RegKeyExists(HKEY_CURRENT_USER, appDefaults);
    ScratchFolder scratch;
    const std::wstring output = scratch.File(L"version.txt");
    const std::wstring command = L"\"" + std::wstring(exe) +
                                 L"\" --gtest_filter=Manifest.ChildReportsTheVersionItSees --gtest_brief=1";
    {
        RegistryValueGuard version(HKEY_CURRENT_USER, appDefaults, L"Version");
        for (const Row& row : kRows) {
            SCOPED_TRACE(Narrow(row.wineVersion));
            version.SetString(row.wineVersion);
            ::DeleteFileW(output.c_str());
            const ProcessResult result =
                RunProcess(command, 60000, {std::wstring(kChildOutputVariable) + L"=" + output});
            ASSERT_TRUE(result.finished);
            EXPECT_EQ(0u, result.exitCode);
            std::ifstream file(Narrow(output));
            std::string seenVersion = "(nothing)";
            int seenClass = -1;
            file >> seenVersion >> seenClass;
            EXPECT_EQ(row.version, seenVersion);
            EXPECT_EQ(static_cast<int>(row.osClass), seenClass);
        }
    }
    if (!keyExisted) ::RegDeleteKeyW(HKEY_CURRENT_USER, appDefaults.c_str());
}
