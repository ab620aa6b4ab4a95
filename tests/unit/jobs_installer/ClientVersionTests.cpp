// The installed client's version: the path from the registry, both signature checks of the file,
// then its version resource; and the comparison that refuses an older installer. Fixtures are the signed
// copies of one test client whose version resource reads 6,1,0,129 (its product version 9,8,7,6 must not be
// taken).
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "support/InstallTestSupport.h"
#include "support/SecurityFixtures.h"
#include "support/TestSupport.h"
#include "jobs/ClientVersion.h"

namespace {

using SecurityTest::Fixture;
using TestSupport::Narrow;

const wchar_t kClientKey[] = L"Software\\Welko\\Phone";
const FileVersion kSentinel = {1, 2, 3, 4};

// The fixtures chain to the security suite's test root: trusted for the whole run, and put back at
// its end.
class FixtureRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_root = std::make_unique<InstallTest::TrustedTestRoot>(Fixture(L"root.cer"));
        ASSERT_TRUE(m_root->Installed()) << "the build makes security-fixtures\\root.cer";
    }
    void TearDown() override { m_root.reset(); }

private:
    std::unique_ptr<InstallTest::TrustedTestRoot> m_root;
};

const bool g_registered = (::testing::AddGlobalTestEnvironment(new FixtureRootEnvironment), true);

std::string Text(const FileVersion& v)
{
    char text[32];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    return text;
}

FileVersion V(WORD major, WORD minor, WORD build, WORD revision)
{
    FileVersion v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.revision = revision;
    return v;
}

bool KeyExists()
{
    return TestSupport::RegKeyExists(HKEY_LOCAL_MACHINE, kClientKey);
}

// Deletes the client key if it holds nothing but the value under test, and deletes it at the end
// if it was not there at the start.
class ClientKeyGuard {
public:
    ClientKeyGuard() : m_existed(KeyExists()) {}
    ~ClientKeyGuard()
    {
        if (!m_existed) DeleteIfEmpty();
    }
    static bool DeleteIfEmpty()
    {
        System::ScopedRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
            return true;
        DWORD subKeys = 0;
        DWORD values = 0;
        if (::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
            subKeys != 0 || values != 0)
            return false;
        key.Close();
        return ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kClientKey) == ERROR_SUCCESS;
    }

private:
    bool m_existed;
};

TEST(InstallVersion, OlderThanInstalledComparesMajorMinorRevisionButNotBuild)
{
    struct Row {
        const char* why;
        FileVersion downloaded;
        FileVersion installed;
        bool refused;
    };
    const Row kRows[] = {
        {"newer revision passes", V(6, 1, 0, 129), V(6, 1, 0, 120), false},
        {"older revision is refused", V(6, 1, 0, 120), V(6, 1, 0, 129), true},
        {"a higher build does not make up for a lower revision", V(6, 1, 5, 100), V(6, 1, 0, 120), true},
        {"a lower build is not compared", V(6, 1, 0, 120), V(6, 1, 9, 120), false},
        {"equal versions pass", V(6, 1, 0, 129), V(6, 1, 0, 129), false},
        {"no installed client (0.0.0.0) passes", V(6, 1, 0, 129), V(0, 0, 0, 0), false},
        {"an older major is refused whatever follows", V(5, 9, 9, 999), V(6, 0, 0, 0), true},
        {"a newer minor passes whatever revision", V(6, 2, 0, 1), V(6, 1, 0, 500), false},
        {"numbers compare unsigned", V(6, 1, 0, 0x8000), V(6, 1, 0, 0x7FFF), false},
    };
    for (const Row& row : kRows) {
        EXPECT_EQ(row.refused, IsOlderThanInstalled(row.downloaded, row.installed)) << row.why;
    }
}

TEST(FileVersion, ComesFromTheFixedFileVersion)
{
    FileVersion version;
    ASSERT_TRUE(ReadFileVersion(Fixture(L"maker.exe").c_str(), version));
    EXPECT_EQ(Text(version), "6.1.0.129") << "major, minor, build, revision of FILEVERSION 6,1,0,129";
    EXPECT_EQ(Text(FileVersion{}), "0.0.0.0") << "a version starts out unknown";
}

TEST(FileVersion, FailureLeavesTheVersionAndTheSystemsReason)
{
    struct Case {
        const wchar_t* file;
        DWORD error;
    };
    const Case cases[] = {
        // The test client without its resource script has no resource section at all.
        {L"maker-no-version.exe", ERROR_RESOURCE_DATA_NOT_FOUND},
        // A certificate is no executable image, so it has no resources either.
        {L"root.cer", ERROR_RESOURCE_DATA_NOT_FOUND},
        {L"missing.exe", ERROR_FILE_NOT_FOUND},
        {L"missing-folder\\maker.exe", ERROR_PATH_NOT_FOUND},
        // The fixtures' folder itself: a folder cannot be opened as a file.
        {L"", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        FileVersion version = kSentinel;
        ::SetLastError(0);
        EXPECT_FALSE(ReadFileVersion(Fixture(c.file).c_str(), version)) << Narrow(c.file);
        EXPECT_EQ(::GetLastError(), c.error) << Narrow(c.file);
        EXPECT_EQ(Text(version), Text(kSentinel)) << Narrow(c.file) << ": untouched";
    }
}

TEST(InstalledClientVersion, OnlyATrustedClientFromTheRegistryGivesItsVersion)
{
    TestSupport::ScratchFolder scratch;
    // The longest path the 260-character buffer holds with its terminator, and one more.
    const std::wstring prefix = scratch.Path() + L"\\";
    const std::wstring longest = prefix + std::wstring(259 - prefix.size() - 4, L'c') + L".exe";
    const std::wstring tooLong = prefix + std::wstring(260 - prefix.size() - 4, L'c') + L".exe";
    ASSERT_EQ(longest.size(), 259u);
    ASSERT_TRUE(::CopyFileW(Fixture(L"maker.exe").c_str(), longest.c_str(), FALSE)) << ::GetLastError();

    // Were the value expanded, it would name the trusted client.
    const std::wstring folder = TestSupport::ExecutableFolder() + L"\\security-fixtures";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"WELKO_TEST_CLIENT_FOLDER", folder.c_str()));

    const std::wstring maker = Fixture(L"maker.exe");
    // The registry counts a NUL that follows the data in the caller's memory as the data's own
    // terminator, so the unterminated value is stored from a buffer whose next character is not
    // NUL; the guard character itself is not stored.
    const std::wstring guarded = maker + L"X";
    const std::vector<BYTE> unterminated(reinterpret_cast<const BYTE*>(guarded.c_str()),
                                         reinterpret_cast<const BYTE*>(guarded.c_str() + guarded.size()));
    enum Setup { Setup_Value, Setup_NoValue, Setup_NoKey };
    struct Case {
        const char* why;
        Setup setup;
        DWORD type;
        std::vector<BYTE> data;
        bool found;
        // Bytes at the end of data that stay in memory behind the stored value.
        size_t unstoredTail = 0;
    };
    auto sz = [](const std::wstring& text) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
        return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
    };
    const Case cases[] = {
        {"the maker's client", Setup_Value, REG_SZ, sz(maker), true},
        {"REG_EXPAND_SZ without variables", Setup_Value, REG_EXPAND_SZ, sz(maker), true},
        {"REG_EXPAND_SZ is not expanded", Setup_Value, REG_EXPAND_SZ,
         sz(L"%WELKO_TEST_CLIENT_FOLDER%\\maker.exe"), false},
        {"a 259-character path", Setup_Value, REG_SZ, sz(longest), true},
        {"a 260-character path", Setup_Value, REG_SZ, sz(tooLong), false},
        {"data without its terminator", Setup_Value, REG_SZ, unterminated, false, sizeof(wchar_t)},
        {"an empty value", Setup_Value, REG_SZ, sz(L""), false},
        {"an empty value without data", Setup_Value, REG_SZ, {}, false},
        {"not a string", Setup_Value, REG_DWORD, {0x01, 0x00, 0x00, 0x00}, false},
        {"no such file", Setup_Value, REG_SZ, sz(Fixture(L"missing.exe")), false},
        {"unsigned", Setup_Value, REG_SZ, sz(Fixture(L"unsigned.exe")), false},
        {"changed after signing", Setup_Value, REG_SZ, sz(Fixture(L"tampered.exe")), false},
        {"signed by another publisher", Setup_Value, REG_SZ, sz(Fixture(L"other.exe")), false},
        {"the maker nested under another publisher", Setup_Value, REG_SZ,
         sz(Fixture(L"nested-other-first.exe")), false},
        {"the maker's name in another case", Setup_Value, REG_SZ, sz(Fixture(L"maker-case.exe")), false},
        {"the maker's name followed by a NUL and more", Setup_Value, REG_SZ, sz(Fixture(L"maker-nul.exe")),
         false},
        {"signed by the maker, no version resource", Setup_Value, REG_SZ,
         sz(Fixture(L"maker-no-version.exe")), false},
        {"no value WelkoPath", Setup_NoValue, REG_NONE, {}, false},
        {"no key", Setup_NoKey, REG_NONE, {}, false},
    };
    for (const Case& c : cases) {
        ClientKeyGuard keyGuard;
        TestSupport::RegistryValueGuard value(HKEY_LOCAL_MACHINE, kClientKey, L"WelkoPath");
        if (c.setup == Setup_Value) {
            value.SetRaw(c.type, c.data.data(), static_cast<DWORD>(c.data.size() - c.unstoredTail));
        } else {
            value.Delete();
        }
        if (c.setup == Setup_NoKey) {
            ASSERT_TRUE(ClientKeyGuard::DeleteIfEmpty()) << "the client key holds other values";
            ASSERT_FALSE(KeyExists()) << c.why;
        }

        FileVersion version = kSentinel;
        const InstallTest::LogMark mark;
        EXPECT_EQ(ReadInstalledClientVersion(version), c.found) << c.why;
        EXPECT_EQ(Text(version), c.found ? "6.1.0.129" : Text(kSentinel)) << c.why;
        // Nothing of its own, and the signer check (which logs) never sees a file that the trust
        // check has already refused, such as the unsigned one.
        EXPECT_EQ(mark.NewLines(), std::vector<std::wstring>{}) << c.why << ": the log";
    }
    ::SetEnvironmentVariableW(L"WELKO_TEST_CLIENT_FOLDER", nullptr);
}

}  // namespace
