// The download from a real web server: nginx on 127.0.0.1 serves a release that release/publish made
// of the maker's signed test installer, and the real service (the product, pointed at nginx by its
// UpdateBaseUrl setting) downloads it through Wine's BITS over HTTPS and HTTP, then installs it.
//
// Wine's BITS checks a server certificate only against a host name: the HTTPS address names
// localhost (the certificate is for DNS:localhost, issued by the test root this prefix trusts),
// the one host name the tests use. A cut transfer cannot be made with a static file server, and
// Wine's BITS reports one as finished anyway; a truncated published file stands for it here, and
// the installer's signature check must catch it. What Wine cannot show: BITS's HEAD request and
// byte-range resume (Wine fetches with one GET); the publish tests check that nginx answers both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/ApartmentTest.h"
#include "support/FixedIds.h"
#include "support/InstallTestSupport.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "platform/system/ScopedHolder.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

const char kPublishedName[] = "WelkoSetup-6.1.0.129.exe";

ProductUnderTest g_product;
std::unique_ptr<RegistryValueGuard> g_welkoPath;
std::unique_ptr<InstallTest::TrustedTestRoot> g_root;

std::string Environment(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

std::wstring HttpsBase(const wchar_t* host)
{
    return std::wstring(L"https://") + host + L":" + Widen(Environment("WELKO_NGINX_HTTPS_PORT")) + L"/ui/0/";
}

std::wstring HttpBase()
{
    return L"http://127.0.0.1:" + Widen(Environment("WELKO_NGINX_HTTP_PORT")) + L"/ui/0/";
}

// The published setup, as nginx serves it (a Unix path, reached through Wine's Z: drive).
std::wstring PublishedFile()
{
    return WindowsPathOfUnixPath(Environment("WELKO_RELEASE_DIR") + "/files/" + kPublishedName);
}

std::string AccessLog()
{
    return ReadServerLog("WELKO_NGINX_ACCESS_LOG");
}

class Published : public ApartmentTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(KeepThreadInApartmentForTheProcess());
        ASSERT_NO_FATAL_FAILURE(g_product.Install());
        ASSERT_FALSE(Environment("WELKO_NGINX_HTTPS_PORT").empty()) << "the suite runs beside nginx";
        // No client installed: the service asks for version 0.0.0.0, which is older than the
        // published one.
        g_welkoPath =
            std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Phone", L"WelkoPath");
        g_welkoPath->Delete();
        // Both the installer's signature and nginx's certificate come from the test root.
        g_root = std::make_unique<InstallTest::TrustedTestRoot>(InstallTest::SignedFile(L"root.cer"));
        ASSERT_TRUE(g_root->Installed());
        g_product.RegisterService();
    }
    static void TearDownTestSuite()
    {
        g_product.Remove();
        g_root.reset();
        g_welkoPath.reset();
    }

    // Downloads from base until the job ends (bounded); the state it ended in.
    static long DownloadFrom(UpdaterConnection& client, const std::wstring& base)
    {
        g_product.SetBaseUrl(base);
        EXPECT_EQ(S_OK, client.updater->BeginDownload());
        EXPECT_TRUE(PumpUntil(
            [&] { return client.sink->HasState(JobState_Finished) || client.sink->HasState(JobState_Error); },
            60000))
            << "the download from " << Narrow(base) << " did not end within 60 s";
        return client.sink->States().empty() ? static_cast<long>(JobState_None)
                                             : client.sink->States().back();
    }
};

// Over HTTPS and HTTP the file arrives whole, and the service starts it.
TEST_F(Published, DownloadsTheNewestSetupAndInstallsIt)
{
    const std::vector<BYTE> published = ReadFileBytes(PublishedFile());
    ASSERT_FALSE(published.empty()) << Narrow(PublishedFile());
    struct Row {
        const char* how;
        std::wstring base;
    };
    const Row kRows[] = {
        {"HTTPS, the certificate's name", HttpsBase(L"localhost")},
        {"HTTP, the literal address", HttpBase()},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.how);
        const size_t requestsBefore = AccessLog().size();
        UpdaterConnection client = ConnectUpdater();
        ASSERT_EQ(S_OK, client.activation);
        ASSERT_EQ(JobState_Finished, DownloadFrom(client, row.base));
        const std::wstring file = RecordedJobFile();
        const std::string requests = AccessLog().substr(requestsBefore);
        EXPECT_NE(std::string::npos, requests.find("\"GET /ui/0/0.0.0.0/en/upgrade HTTP/1.1\" 200 " +
                                                   std::to_string(published.size())))
            << requests;

        const size_t exitsBefore = CountInProductLog(L"InstallerJob: worker thread exit [0x0]");
        // The installer stays while this file exists: the service deletes its file once it has
        // ended, so it is read while the installer runs.
        const std::wstring linger = file + L".linger";
        {
            System::ScopedFileHandle made(::CreateFileW(linger.c_str(), GENERIC_WRITE, 0, nullptr,
                                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(made.IsValid()) << ::GetLastError();
        }
        ASSERT_EQ(S_OK, client.updater->InstallUpdate(VARIANT_FALSE));
        const std::wstring report = file + L".received.txt";
        const bool ran = PumpUntil([&] { return FileExists(report); }, 30000);
        EXPECT_TRUE(ran) << "the installer never ran";
        if (ran) {
            EXPECT_EQ(published, ReadFileBytes(file)) << "the installer BITS wrote is the published one";
        }
        ::DeleteFileW(linger.c_str());
        EXPECT_TRUE(PumpUntil(
            [&] { return CountInProductLog(L"InstallerJob: worker thread exit [0x0]") > exitsBefore; },
            30000));
        EXPECT_TRUE(PumpUntil([&] { return !FileExists(file); }, 30000))
            << "the installer's file stayed after it had ended";
        EXPECT_EQ(S_OK, DisconnectUpdater(client));
    }
}

// With the literal address the certificate's name cannot match: the job ends in error and nothing
// is downloaded. (Windows refuses it for the same reason.)
TEST_F(Published, HttpsToTheLiteralAddressFailsTheNameCheck)
{
    const size_t requestsBefore = AccessLog().size();
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    EXPECT_EQ(JobState_Error, DownloadFrom(client, HttpsBase(L"127.0.0.1")));
    const std::string requests = AccessLog().substr(requestsBefore);
    EXPECT_EQ(std::string::npos, requests.find("GET /ui/0/")) << "no request was sent: " << requests;
    EXPECT_EQ(S_OK, client.updater->CancelDownload());
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

// A setup cut short on the server (as a copy to a cache that broke off would leave it) downloads
// "successfully"; the service refuses to start it.
TEST_F(Published, ATruncatedSetupIsDownloadedButNeverStarted)
{
    const std::wstring published = PublishedFile();
    const std::vector<BYTE> whole = ReadFileBytes(published);
    ASSERT_GT(whole.size(), 1000u);
    const std::wstring saved = L"C:\\published-setup.saved";
    ASSERT_TRUE(::CopyFileW(published.c_str(), saved.c_str(), FALSE));
    {
        System::ScopedFileHandle handle(::CreateFileW(published.c_str(), GENERIC_WRITE, 0, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(handle.IsValid());
        LARGE_INTEGER half;
        half.QuadPart = static_cast<LONGLONG>(whole.size() / 2);
        ASSERT_TRUE(::SetFilePointerEx(handle.Get(), half, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(handle.Get()));
    }

    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    EXPECT_EQ(JobState_Finished, DownloadFrom(client, HttpsBase(L"localhost")));
    const std::wstring file = RecordedJobFile();
    const size_t rejectedBefore = CountInProductLog(L"InstallerJob: worker thread exit [0x80040200]");
    EXPECT_EQ(S_OK, client.updater->InstallUpdate(VARIANT_FALSE)) << "the request returns once the job runs";
    EXPECT_TRUE(PumpUntil(
        [&] { return CountInProductLog(L"InstallerJob: worker thread exit [0x80040200]") > rejectedBefore; },
        30000));
    EXPECT_EQ(1u, CountInProductLog(L"InstallerJob: [" + file + L"] is not signed."));
    EXPECT_FALSE(FileExists(file)) << "the refused setup is deleted at once";
    EXPECT_FALSE(FileExists(file + L".received.txt")) << "nothing was started";
    EXPECT_EQ(S_OK, DisconnectUpdater(client));

    EXPECT_TRUE(::CopyFileW(saved.c_str(), published.c_str(), FALSE));
    ::DeleteFileW(saved.c_str());
}

}  // namespace
