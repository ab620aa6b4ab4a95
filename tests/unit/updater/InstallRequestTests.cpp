// The install request on an updater made in this process: the parameters, the caller's language,
// and what the request does with a downloaded file, the installer job's version verdict included. The
// registry, the signature checks and the launch are Wine's own. Wine cannot show the caller's identity: in a
// single-threaded apartment CoImpersonateClient always fails, so the caller's SID is given
// through the updater's caller-identity table where a test needs one.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "jobs/InstallerClaim.h"
#include "platform/atl/CAccessToken.h"
#include "platform/atl/CComBSTR.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/EventLogRecorder.h"
#include "support/InstallTestSupport.h"
#include "support/JobTestSupport.h"
#include "support/ScopedOverride.h"
#include "support/SecurityFixtures.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"
#include "updater/InstallRequest.h"
#include "updater/WelkoUpdater.h"

using InstallTest::LogMark;

namespace {

constexpr HRESULT kInvalidVersion = static_cast<HRESULT>(0x80040201);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);
const wchar_t kInstalledClientKey[] = L"Software\\Welko\\Phone";

std::wstring Hex(HRESULT hr)
{
    wchar_t text[16];
    _snwprintf(text, 16, L"0x%x", static_cast<unsigned>(hr));
    text[15] = L'\0';
    return text;
}

std::wstring ErrorDescription()
{
    ATL::CComPtr<IErrorInfo> info;
    if (::GetErrorInfo(0, &info) != S_OK || !info) return L"(none)";
    ATL::CComBSTR text;
    info->GetDescription(&text);
    return text.m_str ? text.m_str : L"";
}

// The SID the caller-identity table hands out while a test runs.
std::wstring g_callerSid;
HRESULT GivenCallerSid(ATL::CSid& sid)
{
    PSID raw = nullptr;
    if (!::ConvertStringSidToSidW(g_callerSid.c_str(), &raw)) return E_INVALIDARG;
    System::ScopedLocalMem owner(raw);
    sid = ATL::CSid(raw);
    return S_OK;
}

// This process's own user: its hive is loaded under HKEY_USERS, as a caller's is.
std::wstring OwnSid()
{
    ATL::CAccessToken token;
    ATL::CSid sid;
    if (!token.GetProcessToken(TOKEN_QUERY) || !token.GetUser(&sid)) return std::wstring();
    return sid.Sid();
}

class InstallRequest : public TestSupport::ApartmentTest {
protected:
    void SetUp() override
    {
        ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(S_OK, ATL::CComObject<CWelkoUpdater>::CreateInstance(&m_updater));
        m_updater->AddRef();
    }
    void TearDown() override
    {
        m_updater->Release();
        ApartmentTest::TearDown();
    }
    void GiveCallerSid(const std::wstring& sid)
    {
        g_callerSid = sid;
        CallerIdentityCalls() = {GivenCallerSid};
    }
    // The steps after the acknowledgement, under a claim of their own once the installer of an
    // earlier step (which outlives its run) has ended.
    HRESULT Launch(BSTR file, VARIANT_BOOL showUI)
    {
        EXPECT_TRUE(TestSupport::PumpUntil([] { return !Jobs::IsInstallerBusy(); }, 20000))
            << "an earlier installer still runs";
        Jobs::InstallerClaim claim = Jobs::ClaimInstaller();
        EXPECT_TRUE(claim.Held());
        return m_updater->LaunchDownloadedInstaller(file, showUI, std::move(claim));
    }
    std::wstring Copy(const wchar_t* name)
    {
        const std::wstring target = m_scratch.File(name);
        EXPECT_TRUE(::CopyFileW(InstallTest::SignedFile(name).c_str(), target.c_str(), FALSE)) << name;
        return target;
    }

    TestSupport::ScratchFolder m_scratch;
    ATL::CComObject<CWelkoUpdater>* m_updater = nullptr;
    TestSupport::ScopedOverride<CallerIdentityApi> m_identity{CallerIdentityCalls()};
};

TEST(InstallParameters, ShowUISelectsTheSwitch)
{
    struct Row {
        VARIANT_BOOL showUI;
        const wchar_t* language;
        const wchar_t* parameters;
    };
    const Row kRows[] = {
        {VARIANT_TRUE, L"de", L"/LANG=de /SILENT"},
        {VARIANT_FALSE, L"en", L"/LANG=en /QUIET"},
        {1, L"en", L"/LANG=en"},
        {VARIANT_FALSE, L"", L"/LANG= /QUIET"},
    };
    for (const Row& row : kRows) {
        EXPECT_STREQ(row.parameters, BuildInstallerParameters(row.language, row.showUI).GetString())
            << "ShowUI=" << row.showUI;
    }
}

// The value lives in the caller's own hive, which the caller can write, and ends up on the
// command line of an installer with full rights: only the shape of a language tag is taken.
TEST_F(InstallRequest, CallerLanguageIsReadFromTheCallersHiveAndOnlyATagIsTaken)
{
    const std::wstring sid = OwnSid();
    ASSERT_FALSE(sid.empty());
    GiveCallerSid(sid);
    const std::wstring key = sid + L"\\Software\\Welko\\Phone\\UI\\General";
    TestSupport::RegistryValueGuard value(HKEY_USERS, key, L"Language");
    const std::wstring readFailed = L"Updater: failed to read " + key + L"\\Language ";
    const std::wstring notATag = L"Updater: " + key + L"\\Language is not a language tag ";

    struct Row {
        const char* why;
        DWORD type;  // 0: no value
        std::wstring data;
        HRESULT result;
        const wchar_t* language;  // what the request then uses
        std::wstring line;        // empty: no Updater line
    };
    const Row kRows[] = {
        {"a plain tag", REG_SZ, L"de", S_OK, L"de", L""},
        {"a region tag", REG_SZ, L"pt-BR", S_OK, L"pt-BR", L""},
        {"an underscore", REG_EXPAND_SZ, L"zh_Hant", S_OK, L"zh_Hant", L""},
        {"an empty value is taken as it is", REG_SZ, L"", S_OK, L"", L""},
        {"15 characters fit", REG_SZ, std::wstring(15, L'x'), S_OK, L"xxxxxxxxxxxxxxx", L""},
        {"16 characters do not fit", REG_SZ, std::wstring(16, L'x'), static_cast<HRESULT>(0x800700ea), L"en",
         readFailed + L"[0x800700ea]"},
        {"a space would add a switch", REG_SZ, L"en /D=C:\\x", static_cast<HRESULT>(0x8007000d), L"en",
         notATag + L"[en /D=C:\\x] [0x8007000d]"},
        {"a space alone would split the argument", REG_SZ, L"en US", static_cast<HRESULT>(0x8007000d), L"en",
         notATag + L"[en US] [0x8007000d]"},
        {"a slash would add a switch", REG_SZ, L"en/LOADINF=x", static_cast<HRESULT>(0x8007000d), L"en",
         notATag + L"[en/LOADINF=x] [0x8007000d]"},
        {"a quote would end the argument", REG_SZ, L"en\"x", static_cast<HRESULT>(0x8007000d), L"en",
         notATag + L"[en\"x] [0x8007000d]"},
        {"a value of another type", REG_DWORD, L"", static_cast<HRESULT>(0x8007000d), L"en",
         readFailed + L"[0x8007000d]"},
        {"a value of another type that does not fit either: the type decides", REG_BINARY,
         std::wstring(40, L'x'), static_cast<HRESULT>(0x8007000d), L"en", readFailed + L"[0x8007000d]"},
        {"no value", 0, L"", static_cast<HRESULT>(0x80070002), L"en", readFailed + L"[0x80070002]"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        if (row.type == REG_DWORD) {
            value.SetDword(7);
        } else if (row.type == REG_BINARY) {
            value.SetRaw(REG_BINARY, row.data.c_str(), static_cast<DWORD>(row.data.size() * sizeof(wchar_t)));
        } else if (row.type != 0) {
            value.SetString(row.data, row.type);
        } else {
            value.Delete();
        }
        const LogMark mark;
        ATL::CString language(L"en");
        EXPECT_EQ(Hex(row.result), Hex(m_updater->GetCallerLanguage(language)));
        EXPECT_STREQ(row.language, language.GetString());
        if (row.line.empty()) {
            EXPECT_EQ(0u, mark.Count(L"Updater: ")) << mark.Dump();
        } else {
            EXPECT_EQ(1u, mark.Count(row.line)) << mark.Dump();
        }
    }
}

TEST_F(InstallRequest, CallerWithoutAHiveOrIdentityKeepsEnglish)
{
    GiveCallerSid(L"S-1-5-21-1-2-3-4242");
    {
        const LogMark mark;
        ATL::CString language(L"en");
        EXPECT_EQ(Hex(static_cast<HRESULT>(0x80070002)), Hex(m_updater->GetCallerLanguage(language)));
        EXPECT_STREQ(L"en", language.GetString());
        EXPECT_EQ(1u, mark.Count(
                          L"Updater: failed to open S-1-5-21-1-2-3-4242\\Software\\Welko\\Phone\\UI\\General "
                          L"[0x80070002]"))
            << mark.Dump();
    }
    // The real caller identity outside a COM call: there is no caller to impersonate.
    m_identity.Restore();
    const LogMark mark;
    ATL::CString language(L"en");
    EXPECT_TRUE(FAILED(m_updater->GetCallerLanguage(language)));
    EXPECT_STREQ(L"en", language.GetString());
    EXPECT_EQ(1u, mark.Count(L"Updater: failed to GetCallerToken [0x")) << mark.Dump();
}

// Only VARIANT_TRUE reads as TRUE; every other value, 1 included, as FALSE.
TEST_F(InstallRequest, TheLogNamesShowUITrueOnlyForVariantTrue)
{
    const TestSupport::ClearedDownloadRecord record;
    struct Row {
        VARIANT_BOOL showUI;
        const wchar_t* line;
    };
    const Row kRows[] = {
        {VARIANT_TRUE, L"Updater: InstallUpdate ShowUI=TRUE"},
        {VARIANT_FALSE, L"Updater: InstallUpdate ShowUI=FALSE"},
        {1, L"Updater: InstallUpdate ShowUI=FALSE"},
        {0x7FFF, L"Updater: InstallUpdate ShowUI=FALSE"},
    };
    for (const Row& row : kRows) {
        const LogMark mark;
        EXPECT_EQ(kInvalidState, m_updater->InstallUpdate(row.showUI)) << "nothing downloaded";
        EXPECT_EQ(1u, mark.Count(row.line)) << "ShowUI=" << row.showUI << "\n" << mark.Dump();
        EXPECT_EQ(1u, mark.Count(L"Updater: InstallUpdate ShowUI=")) << mark.Dump();
    }
}

// A request that comes while an installer still runs, or while another request is on its way
// from the download to its installer, is refused before it touches the download.
TEST_F(InstallRequest, WhileTheMachinesOneInstallerIsClaimedARequestIsRefusedAsTooEarly)
{
    const TestSupport::ClearedDownloadRecord record;
    Jobs::InstallerClaim held = Jobs::ClaimInstaller();
    ASSERT_TRUE(held.Held());
    const LogMark mark;
    EXPECT_EQ(kInvalidState, m_updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_EQ(L"Invalid state", ErrorDescription());
    EXPECT_EQ(1u, mark.Count(L"Updater: an installer is still running [0x80040202]")) << mark.Dump();
    EXPECT_EQ(0u, mark.Count(L"BitsJob: Complete")) << "the download is not touched\n" << mark.Dump();
    EXPECT_EQ(nullptr, m_updater->LaunchJob());
}

// The loser of a race: its download job still reads as finished, but another request has taken
// the file (the record is empty). It is refused like any request that comes too early.
TEST_F(InstallRequest, ARequestThatFindsTheDownloadTakenIsRefusedAsTooEarly)
{
    const TestSupport::ClearedDownloadRecord record;
    ASSERT_EQ(S_OK, m_updater->DownloadJob()->put_State(JobState_Finished));
    const LogMark mark;
    EXPECT_EQ(Hex(kInvalidState), Hex(m_updater->InstallUpdate(VARIANT_FALSE))) << mark.Dump();
    EXPECT_EQ(L"Invalid state", ErrorDescription());
    EXPECT_EQ(1u, mark.Count(L"Updater: no downloaded installer to install [0x80040202]")) << mark.Dump();
    EXPECT_EQ(nullptr, m_updater->LaunchJob());
    EXPECT_FALSE(Jobs::IsInstallerBusy()) << "the refused request's claim ended";
}

TEST_F(InstallRequest, BeforeTheDownloadFinishedTheDownloadJobRefusesAndNothingElseHappens)
{
    const LogMark mark;
    EXPECT_EQ(kInvalidState, m_updater->InstallUpdate(VARIANT_FALSE));
    EXPECT_EQ(L"Invalid state", ErrorDescription());
    EXPECT_EQ(nullptr, m_updater->LaunchJob()) << "no installer job is made";
    EXPECT_EQ(1u, mark.Count(L"Updater: InstallUpdate ShowUI=FALSE"));
    EXPECT_EQ(0u, mark.Count(L"Updater: [")) << "no version was read";
}

// After the download job handed over its file: the version check against the installed client
// (a maker-signed 6.1.0.129), then the installer job.
TEST_F(InstallRequest, DownloadedFileIsCheckedAgainstTheInstalledClientAndHandedToTheInstallerJob)
{
    InstallTest::TrustedTestRoot root(InstallTest::SignedFile(L"root.cer"));
    ASSERT_TRUE(root.Installed());
    const std::wstring client = Copy(L"welko-test-installer.exe");
    TestSupport::RegistryValueGuard welkoPath(HKEY_LOCAL_MACHINE, kInstalledClientKey, L"WelkoPath");
    welkoPath.SetString(client);

    // Older: refused with event 201, and the caller learns it from its call, with the updater's
    // error; the installer job that checked it ends in error and starts nothing.
    {
        const std::wstring older = Copy(L"welko-test-installer-old.exe");
        ATL::CComBSTR file(older.c_str());
        InstallTest::ClearLastInstall();
        TestSupport::EventLogRecorder events;
        const LogMark mark;
        const SYSTEMTIME before = InstallTest::UtcNow();
        EXPECT_EQ(kInvalidVersion, Launch(file, VARIANT_TRUE));
        const SYSTEMTIME after = InstallTest::UtcNow();
        EXPECT_EQ(L"Invalid version", ErrorDescription());
        ASSERT_NE(nullptr, m_updater->LaunchJob());
        EnumJobState state = JobState_None;
        EXPECT_EQ(S_OK, m_updater->LaunchJob()->get_State(&state));
        EXPECT_EQ(JobState_Error, state);
        EXPECT_FALSE(m_updater->LaunchJob()->IsRunning())
            << "a request that follows at once finds the job free";
        EXPECT_EQ(0u, mark.Count(L"InstallerJob: run installer as")) << mark.Dump();
        EXPECT_FALSE(Jobs::IsInstallerBusy()) << "the refused request's claim is over when it returns";
        EXPECT_TRUE(TestSupport::FileExists(older)) << "the refused file stays where it is";
        EXPECT_EQ(1u, mark.Count(L"Updater: [" + older + L"] version is 6.1.0.120")) << mark.Dump();
        EXPECT_EQ(1u, mark.Count(L"Updater: Welko version is 6.1.0.129")) << mark.Dump();
        EXPECT_EQ(1u, mark.Count(L"Updater: Welko version is higher.")) << mark.Dump();
        const InstallTest::LastInstall last = InstallTest::ReadLastInstall();
        EXPECT_TRUE(InstallTest::IsUtcTimeWithin(last.time, before, after)) << TestSupport::Narrow(last.time);
        EXPECT_EQ(older, last.file);
        EXPECT_EQ(L"6.1.0.120", last.version);
        EXPECT_EQ(Hex(kInvalidVersion), Hex(static_cast<HRESULT>(last.result)));
        EXPECT_EQ(0u, last.processId);
        const auto reported = events.Events();
        ASSERT_EQ(1u, reported.size());
        EXPECT_EQ(EVENTLOG_ERROR_TYPE, reported[0].type);
        EXPECT_EQ(2, reported[0].category);
        EXPECT_EQ(201u, reported[0].eventId);
        EXPECT_EQ(std::vector<std::wstring>{older}, reported[0].strings);
    }

    // What the caller learns from its call of a file that the job refuses before its version
    // passes: the system's reason, with no error information of the updater's.
    {
        struct Row {
            const char* why;
            std::wstring path;
            HRESULT result;
            const wchar_t* line;  // %s: the path
        };
        const std::wstring noVersion = m_scratch.File(L"no-version.exe");
        ASSERT_TRUE(
            ::CopyFileW(SecurityTest::Fixture(L"maker-no-version.exe").c_str(), noVersion.c_str(), FALSE));
        const Row kRows[] = {
            {"no version resource", noVersion, static_cast<HRESULT>(0x80070714),
             L"Updater: failed to read file version [0x80070714]"},
            {"no file", m_scratch.File(L"gone.exe"), static_cast<HRESULT>(0x80070002),
             L"InstallerJob: [%s] not found [0x80070002]"},
        };
        for (const Row& row : kRows) {
            SCOPED_TRACE(row.why);
            ATL::CComBSTR file(row.path.c_str());
            const LogMark mark;
            ::SetErrorInfo(0, nullptr);
            EXPECT_EQ(Hex(row.result), Hex(Launch(file, VARIANT_FALSE))) << mark.Dump();
            EXPECT_EQ(L"(none)", ErrorDescription());
            wchar_t line[512];
            _snwprintf(line, 512, row.line, row.path.c_str());
            line[511] = L'\0';
            EXPECT_EQ(1u, mark.Count(line)) << mark.Dump();
            EXPECT_EQ(0u, mark.Count(L"InstallerJob: run installer as")) << mark.Dump();
        }
    }

    // The same version as installed passes, and the installer job runs it with the parameters.
    const std::wstring installer = Copy(L"welko-test-installer.exe");
    {
        ATL::CComBSTR file(installer.c_str());
        const LogMark mark;
        EXPECT_EQ(S_OK, Launch(file, VARIANT_FALSE)) << mark.Dump();
        ASSERT_NE(nullptr, m_updater->LaunchJob());
        ATL::CComBSTR handed;
        ASSERT_EQ(S_OK, m_updater->LaunchJob()->get_FileName(&handed));
        EXPECT_STREQ(installer.c_str(), handed.m_str);
        EXPECT_NE(file.m_str, handed.m_str) << "a copy";
        ATL::CComBSTR parameters;
        ASSERT_EQ(S_OK, m_updater->LaunchJob()->get_Parameters(&parameters));
        EXPECT_STREQ(L"/LANG=en /QUIET", parameters.m_str) << "no caller identity under Wine: English";
        ASSERT_TRUE(TestSupport::PumpUntil(
            [&] { return mark.Count(L"InstallerJob: worker thread exit [0x0]") == 1; }, 20000))
            << mark.Dump();
        EXPECT_TRUE(TestSupport::PumpUntil(
            [&] { return TestSupport::FileExists(installer + L".received.txt"); }, 20000))
            << "the installer never ran";
    }

    // The caller's language reaches the installer's command line only in the shape of a tag.
    GiveCallerSid(OwnSid());
    TestSupport::RegistryValueGuard language(HKEY_USERS, OwnSid() + L"\\Software\\Welko\\Phone\\UI\\General",
                                             L"Language");
    struct Row {
        const wchar_t* value;
        const wchar_t* parameters;
    };
    const Row kLanguages[] = {{L"de", L"/LANG=de /SILENT"}, {L"en /D=C:\\x", L"/LANG=en /SILENT"}};
    for (const Row& row : kLanguages) {
        language.SetString(row.value);
        const std::wstring again =
            m_scratch.File(std::wstring(L"again-") + (row.value[2] ? L"b" : L"a") + L".exe");
        ASSERT_TRUE(::CopyFileW(installer.c_str(), again.c_str(), FALSE));
        ATL::CComBSTR file(again.c_str());
        const LogMark mark;
        EXPECT_EQ(S_OK, Launch(file, VARIANT_TRUE)) << mark.Dump();
        ASSERT_TRUE(TestSupport::PumpUntil(
            [&] { return mark.Count(L"InstallerJob: worker thread exit [0x0]") == 1; }, 20000))
            << mark.Dump();
        const std::wstring report = again + L".received.txt";
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return TestSupport::FileExists(report); }, 20000));
        const std::vector<BYTE> bytes = TestSupport::ReadFileBytes(report);
        const std::string received(bytes.begin(), bytes.end());
        EXPECT_NE(std::string::npos, received.find("command line: \"" + TestSupport::Narrow(again) + "\" " +
                                                   TestSupport::Narrow(row.parameters) + "\r\n"))
            << received;
    }

    // A request while the installer job runs is refused before it touches the job's strings.
    CLaunchInstallerJob* job = m_updater->LaunchJob();
    ASSERT_EQ(S_OK, job->put_State(JobState_Running));
    const std::wstring next = Copy(L"welko-test-installer-old.exe");
    welkoPath.Delete();  // nothing installed: any version passes
    ATL::CComBSTR file(next.c_str());
    EXPECT_EQ(kInvalidState, Launch(file, VARIANT_TRUE));
    EXPECT_EQ(L"Invalid state", ErrorDescription());
    EXPECT_EQ(job, m_updater->LaunchJob()) << "the one installer job is kept";
    ATL::CComBSTR kept;
    ASSERT_EQ(S_OK, job->get_FileName(&kept));
    EXPECT_NE(std::wstring(next), std::wstring(kept.m_str)) << "the running worker's file name was changed";
    ATL::CComBSTR keptParameters;
    ASSERT_EQ(S_OK, job->get_Parameters(&keptParameters));
    EXPECT_STREQ(L"/LANG=en /SILENT", keptParameters.m_str);
    ASSERT_EQ(S_OK, job->put_State(JobState_Finished));
}

}  // namespace
