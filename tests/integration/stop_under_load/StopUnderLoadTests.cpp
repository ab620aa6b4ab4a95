// A stop request while clients keep the real service busy. Client processes hold updater objects
// and call them in a loop; the stop must end the service process within the stop's pause plus a
// bounded time, however many calls are still arriving.
//
// The clients activate once each. Under Wine, clients that keep activating while the service
// stops keep the service control manager and COM's activation busy: the old process is then seen
// stopped only once those activations end, although the service itself has reported its stop.
#include "support/ServiceFixture.h"

#include <memory>
#include <optional>

#include "platform/system/ScopedHolder.h"

using namespace TestSupport;

namespace {

constexpr DWORD kClientProcesses = 4;
constexpr DWORD kThreadsPerClient = 5;
// Far longer than a stop may take: a service that serves on until the load ends is caught.
constexpr DWORD kClientSeconds = 90;
// The stop's pause of 1000 ms, and room for the calls in flight and a machine busy with other suites.
constexpr DWORD kStopBoundMs = 1000 + 15000;

// One looping client process, started at construction. Leaving the scope waits for it, bounded;
// one that overstays is ended by its handle.
class LoopingClient {
public:
    LoopingClient(const std::wstring& stopEventName, const std::wstring& readyEventName)
    {
        m_ready.Reset(::CreateEventW(nullptr, TRUE, FALSE, readyEventName.c_str()));
        const char* exe = getenv("WELKO_LOOPING_CLIENT_EXE");
        if (!exe || !m_ready) return;
        std::wstring command = L"\"" + WindowsPathOfUnixPath(exe) + L"\" " + stopEventName + L" " +
                               readyEventName + L" " + std::to_wstring(kClientSeconds) + L" " +
                               std::to_wstring(kThreadsPerClient);
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION info = {};
        if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &info))
            return;
        m_process.Reset(info.hProcess);
        System::ScopedHandle thread(info.hThread);
    }
    ~LoopingClient()
    {
        if (m_process && ::WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(m_process.Get(), 0xDEAD);
            ::WaitForSingleObject(m_process.Get(), 5000);
        }
    }
    LoopingClient(const LoopingClient&) = delete;
    LoopingClient& operator=(const LoopingClient&) = delete;

    bool Started() const { return m_process.IsValid(); }
    // Whether every thread of the client made a call within timeoutMs.
    bool WaitUntilCalling(DWORD timeoutMs) const
    {
        const HANDLE handles[] = {m_ready.Get(), m_process.Get()};
        return ::WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
    }
    // The exit code once the process ended within timeoutMs, or nothing.
    std::optional<DWORD> Wait(DWORD timeoutMs) const
    {
        if (::WaitForSingleObject(m_process.Get(), timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(m_process.Get(), &code);
        return code;
    }

private:
    System::ScopedHandle m_ready;
    System::ScopedHandle m_process;
};

}  // namespace

class StopUnderLoad : public RegisteredService {
protected:
    void TearDown() override
    {
        // The clients' last activations may have started the service again.
        ControlServiceCode(SERVICE_CONTROL_STOP);
        WaitForServiceState(SERVICE_STOPPED, 30000);
    }
};

TEST_F(StopUnderLoad, StopEndsTheServiceWhileClientsKeepCalling)
{
    ASSERT_EQ(0u, StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    const std::optional<SERVICE_STATUS_PROCESS> running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    System::ScopedHandle service(::OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
    ASSERT_TRUE(service) << "OpenProcess failed: " << ::GetLastError();

    const std::wstring eventName = L"WelkoStopUnderLoadClients" + std::to_wstring(::GetCurrentProcessId());
    System::ScopedHandle clientsDone(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(clientsDone);
    std::vector<std::unique_ptr<LoopingClient>> clients;
    for (DWORD i = 0; i < kClientProcesses; ++i) {
        clients.push_back(
            std::make_unique<LoopingClient>(eventName, eventName + L"Ready" + std::to_wstring(i)));
        ASSERT_TRUE(clients.back()->Started()) << "WELKO_LOOPING_CLIENT_EXE must name the client program";
    }
    // The load is under way once every thread of every client is calling.
    for (DWORD i = 0; i < kClientProcesses; ++i)
        ASSERT_TRUE(clients[i]->WaitUntilCalling(60000)) << "client " << i << " is not calling";
    ASSERT_GE(CountLogLines(L"Updater: get download state"), kClientProcesses * kThreadsPerClient);

    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    const DWORD stopSent = ::GetTickCount();
    const bool ended = ::WaitForSingleObject(service.Get(), 120000) == WAIT_OBJECT_0;
    const DWORD stopTook = ::GetTickCount() - stopSent;
    // Their calls fail once the process has ended; the event ends any loop that did not notice.
    ::SetEvent(clientsDone.Get());

    ASSERT_TRUE(ended) << "the service process did not end within 120 s of the stop";
    EXPECT_LE(stopTook, kStopBoundMs) << "the stop waited for the load to end";
    EXPECT_GE(stopTook, 950u) << "the pause after revoking the class objects";
    const std::optional<SERVICE_STATUS_PROCESS> stopped = QueryServiceStatusNow();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), stopped->dwCurrentState);
    EXPECT_EQ(0u, stopped->dwWin32ExitCode);
    for (DWORD i = 0; i < kClientProcesses; ++i)
        EXPECT_EQ(std::optional<DWORD>(0u), clients[i]->Wait(60000)) << "client " << i << " did not end well";
}
