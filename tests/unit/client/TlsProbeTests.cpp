// The connection probe and the index fetch against real HTTPS servers on 127.0.0.1 (named
// https://localhost:PORT, as the TLS name check needs a host name), each with the certificate of
// one case (tls-servers.sh makes them): trusted, not trusted, another name, expired, and a plain
// HTTP server that answers no TLS handshake. What Wine's WinHTTP tells apart, each row states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/InstallTestSupport.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"
#include "client/ClientCommon.h"
#include "client/ReleaseIndex.h"

namespace {

using TestSupport::Narrow;

std::wstring ServerFile(const char* name)
{
    const char* dir = getenv("WELKO_CLIENT_TLS_DIR");
    return TestSupport::WindowsPathOfUnixPath(std::string(dir ? dir : "") + "/" + name);
}

std::string Port(const char* name)
{
    const std::vector<BYTE> bytes =
        TestSupport::ReadFileBytes(ServerFile((std::string(name) + ".port").c_str()));
    return std::string(bytes.begin(), bytes.end());
}

class ClientTlsProbe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(nullptr, getenv("WELKO_CLIENT_TLS_DIR")) << "the TLS servers' folder"; }
};

// Wine's WinHTTP ends every one of these requests with ERROR_WINHTTP_SECURE_CHANNEL_ERROR and no
// secure-failure flags (measured: the same code for not trusted, another name and expired); the
// probe tells them apart by asking again with one check waived at a time. A handshake that no
// waiver lets through (a plain HTTP server behind https://) is named as a refused handshake.
TEST_F(ClientTlsProbe, EachCertificateFaultIsNamed)
{
    InstallTest::TrustedTestRoot root(ServerFile("root.cer"));
    ASSERT_TRUE(root.Installed());
    struct Row {
        const char* server;
        const char* scheme;
        const wchar_t* said;  // part of the probe's words; empty: an HTTP answer came
    };
    const Row kRows[] = {
        {"trusted", "https", L""},
        {"untrusted", "https", L"failed: its certificate is not trusted here"},
        {"mismatch", "https", L"failed: its certificate names another host (a name mismatch)"},
        {"expired", "https", L"failed: its certificate has expired or is not valid yet"},
        {"plain", "https", L"the TLS handshake with localhost:"},
        {"plain", "http", L""},
    };
    for (const Row& row : kRows) {
        const std::string port = Port(row.server);
        ASSERT_FALSE(port.empty()) << row.server;
        const std::string base = std::string(row.scheme) + "://localhost:" + port + "/ix/6.1.0.129/ui/0/";
        const std::wstring url = TestSupport::Widen(base + "6.1.0.120/en/upgrade");
        SCOPED_TRACE(Narrow(url));
        const std::wstring said = Client::ProbeHttpAnswer(url, 5000);
        const std::wstring probed = Client::ProbeUpdateAddress(url);
        const Client::IndexFetch fetch =
            Client::FetchReleaseIndex(TestSupport::Widen(base) + Client::kReleaseIndexName);
        if (!*row.said) {
            EXPECT_EQ(L"", said);
            EXPECT_NE(std::wstring::npos, probed.find(L"accepts connections now")) << Narrow(probed);
            // The index comes through the same road, with every check kept.
            EXPECT_EQ(Client::IndexFetch::Kind_Found, fetch.kind) << Narrow(fetch.failure);
            EXPECT_EQ(L"6.1.0.129", fetch.index.version);
        } else {
            EXPECT_NE(std::wstring::npos, said.find(row.said)) << Narrow(said);
            EXPECT_NE(std::wstring::npos, probed.find(L"accepts connections, but ")) << Narrow(probed);
            EXPECT_NE(std::wstring::npos, probed.find(row.said)) << Narrow(probed);
            // The index fetch never waives a check: it fails, and it is no "not a release tree".
            EXPECT_EQ(Client::IndexFetch::Kind_Failed, fetch.kind) << Narrow(fetch.failure);
        }
    }
}

// A server that accepts the connection and never answers costs the probe and the index fetch their
// bound, and no more: WinHTTP's own time-outs are not relied on alone (each request also runs
// within a bound of the client's).
TEST_F(ClientTlsProbe, AServerThatNeverAnswersIsBounded)
{
    for (const char* scheme : {"https", "http"}) {
        const std::string base =
            std::string(scheme) + "://localhost:" + Port("silent") + "/ix/6.1.0.129/ui/0/";
        SCOPED_TRACE(base);
        DWORD start = ::GetTickCount();
        const std::wstring said =
            Client::ProbeHttpAnswer(TestSupport::Widen(base + "6.1.0.120/en/upgrade"), 1000);
        const DWORD probed = ::GetTickCount() - start;
        start = ::GetTickCount();
        const Client::IndexFetch fetch =
            Client::FetchReleaseIndex(TestSupport::Widen(base) + Client::kReleaseIndexName, 1000);
        const DWORD fetched = ::GetTickCount() - start;
        EXPECT_LT(probed, 9000u) << Narrow(said);
        EXPECT_LT(fetched, 6000u) << Narrow(fetch.failure);
        EXPECT_FALSE(said.empty()) << "no HTTP answer came, yet the probe says one did";
        EXPECT_EQ(Client::IndexFetch::Kind_Failed, fetch.kind);
        printf("silent server, %s: probe %lu ms [%s], index %lu ms [%s]\n", scheme, probed,
               Narrow(said).c_str(), fetched, Narrow(fetch.failure).c_str());
    }
}

}  // namespace
