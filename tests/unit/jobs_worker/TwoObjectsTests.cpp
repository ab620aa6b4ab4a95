// Two download job objects of this process, one BITS download: a worker started while another
// object's worker runs waits for it, then finds that one's BITS job and fails. The workers here
// reach Wine's BITS for real; the update server is a loopback socket that takes the connection
// and never answers, so the job only ever connects and is cancelled while it does.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "jobs/DownloadJobRecord.h"
#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/JobTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UpdaterClient.h"

namespace {

const HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);

// A listening socket on 127.0.0.1, on a port the system picks, that accepts nothing.
class SilentServer {
public:
    SilentServer()
    {
        WSADATA data;
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        if (!m_started) return;
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_socket == INVALID_SOCKET) return;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        int size = sizeof(address);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_socket, 4) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        if (m_socket != INVALID_SOCKET) ::closesocket(m_socket);
        if (m_started) ::WSACleanup();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    unsigned short Port() const { return m_port; }

private:
    bool m_started = false;
    SOCKET m_socket = INVALID_SOCKET;
    unsigned short m_port = 0;
};

using TwoDownloadJobs = TestSupport::ApartmentTest;

TEST_F(TwoDownloadJobs, AWorkerStartedWhileAnotherObjectsRunsWaitsThenFindsItsJob)
{
    const LONG before = _AtlModule.GetLockCount();
    SilentServer server;
    ASSERT_NE(0, server.Port());
    TestSupport::RegistryValueGuard url(HKEY_LOCAL_MACHINE, L"Software\\Welko\\Updater", L"UpdateBaseUrl");
    url.SetString(L"http://127.0.0.1:" + std::to_wstring(server.Port()) + L"/ui/0/");
    DownloadJobRecord& record = DownloadJobRecord::Instance();
    {
        TestSupport::LogSince log;
        ATL::CComPtr<IWelkoUpdaterJob> first;
        ATL::CComPtr<IWelkoUpdaterJob> second;
        ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(first));
        ASSERT_EQ(S_OK, TestSupport::MakeDownloadJob(second));
        {
            TestSupport::HeldWorkerLock held(first);
            ASSERT_TRUE(held.Holding());
            ASSERT_EQ(S_OK, first->Start());
            EXPECT_EQ(S_OK, second->Start())
                << "another object's worker does not make this one's Start wrong";
            held.LetGoNow();
            // Which of the two gets the lock first is the system's choice; one makes the job, the
            // other finds it.
            EXPECT_TRUE(
                TestSupport::PumpUntil([&] { return log.Count(L"BitsJob: worker thread exit") == 2; }, 30000))
                << "both workers ended";
        }
        EXPECT_EQ(1u, log.Count(L"BitsJob: job created"));
        EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x0]"));
        EXPECT_EQ(1u, log.Count(L"BitsJob: ERROR: job already exists."));
        EXPECT_EQ(1u, log.Count(L"BitsJob: worker thread exit [0x80040202]"));
        EXPECT_FALSE(IsEqualGUID(GUID_NULL, record.GetJobId())) << "the first one's job stays recorded";
        EXPECT_EQ(kInvalidState, record.GetError()) << "the failure of the one that found it";

        // The job is still connecting: cancelled now, it ends without ever transferring.
        EXPECT_EQ(S_OK, first->Cancel());
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, record.GetJobId()));
        EXPECT_EQ(1u, log.Count(L"BitsJob: job cancelled"));
        EXPECT_EQ(S_OK, second->Cancel());
    }
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == before; }, 5000));
}

}  // namespace
