// A stop request while clients keep the real service busy: the stop must end the service process
// within the stop's pause plus a bounded time, however many calls are still arriving. Two loads:
// clients that hold one updater each and call it over and over, and clients that go round the
// whole life of an updater (activate, connect a sink, read, disconnect, release), whose every
// round makes the service call out to them and so wait while other clients' calls come in.
#include "support/ReadyProcess.h"
#include "support/ServiceFixture.h"

#include <cwchar>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/system/ScopedHolder.h"

using namespace TestSupport;

namespace {

constexpr DWORD kClientProcesses = 4;
constexpr DWORD kThreadsPerClient = 5;
// Far longer than a stop may take: a service that serves on until the load ends is caught.
constexpr DWORD kClientSeconds = 90;
// The stop's pause of 1000 ms, and room for the calls in flight and a machine busy with other suites.
constexpr DWORD kStopBoundMs = 1000 + 15000;
constexpr DWORD kRoundingClients = 20;
// The stop's pause of 1000 ms and 3 s for everything else, whatever the load.
constexpr DWORD kRoundsStopBoundMs = 1000 + 3000;
// A call that began before the stop request may still be served a moment after it; none later.
constexpr ULONGLONG kLastServedAfterStopMs = 1000;

ULONGLONG Milliseconds(const SYSTEMTIME& time)
{
    FILETIME file = {};
    if (!::SystemTimeToFileTime(&time, &file)) return 0;
    return ((static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime) / 10000;
}

// The log lines of process pid that contain text and were written more than afterMs after since
// (local time, as the log writes it).
size_t CountLinesWrittenAfter(const std::wstring& log, DWORD pid, const std::wstring& text, ULONGLONG since,
                              ULONGLONG afterMs)
{
    const std::wstring ofProcess = L"][" + std::to_wstring(pid) + L":";
    size_t count = 0;
    std::wistringstream lines(log);
    for (std::wstring line; std::getline(lines, line);) {
        if (line.find(ofProcess) == std::wstring::npos || line.find(text) == std::wstring::npos) continue;
        SYSTEMTIME at = {};
        if (swscanf(line.c_str(), L"[%hu/%hu/%hu %hu:%hu:%hu.%hu]", &at.wMonth, &at.wDay, &at.wYear,
                    &at.wHour, &at.wMinute, &at.wSecond, &at.wMilliseconds) != 7)
            continue;
        at.wYear += 2000;
        if (Milliseconds(at) > since + afterMs) ++count;
    }
    return count;
}

// One looping client process (tests/support/programs/LoopingClient.cpp), started at once; it is
// ready once every thread of it has made a call. mode: empty, "churn" or "sinks".
std::unique_ptr<ReadyProcess> StartLoopingClient(const std::wstring& stopEventName,
                                                 const std::wstring& readyEventName, DWORD threads,
                                                 const std::wstring& mode = L"")
{
    const char* exe = getenv("WELKO_LOOPING_CLIENT_EXE");
    return std::make_unique<ReadyProcess>(readyEventName, exe ? WindowsPathOfUnixPath(exe) : std::wstring(),
                                          stopEventName + L" " + readyEventName + L" " +
                                              std::to_wstring(kClientSeconds) + L" " +
                                              std::to_wstring(threads) + (mode.empty() ? L"" : L" " + mode));
}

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
    std::vector<std::unique_ptr<ReadyProcess>> clients;
    for (DWORD i = 0; i < kClientProcesses; ++i) {
        clients.push_back(
            StartLoopingClient(eventName, eventName + L"Ready" + std::to_wstring(i), kThreadsPerClient));
        ASSERT_TRUE(clients.back()->Started()) << "WELKO_LOOPING_CLIENT_EXE must name the client program";
    }
    // The load is under way once every thread of every client is calling.
    for (DWORD i = 0; i < kClientProcesses; ++i)
        ASSERT_TRUE(clients[i]->WaitUntilReady(60000)) << "client " << i << " is not calling";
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

// Client processes that go round and round: each round makes the service call out to the client
// (the sink's connection) and to BITS (the state), and so wait while other calls come in.
struct RoundLoad {
    const wchar_t* mode;  // the looping client's mode
    const char* what;
};

class StopUnderRounds : public StopUnderLoad, public ::testing::WithParamInterface<RoundLoad> {};

INSTANTIATE_TEST_SUITE_P(Loads, StopUnderRounds,
                         ::testing::Values(
                             // Each round a new updater: the factory has to refuse new objects.
                             RoundLoad{L"churn", "CreateConnectReadDisconnectRelease"},
                             // The updater kept: only the serving thread can refuse the calls.
                             RoundLoad{L"sinks", "ConnectReadDisconnectOnAKeptUpdater"}),
                         [](const ::testing::TestParamInfo<RoundLoad>& info) { return info.param.what; });

TEST_P(StopUnderRounds, StopEndsTheServiceAndServesNothingLate)
{
    ASSERT_EQ(0u, StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    const std::optional<SERVICE_STATUS_PROCESS> running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    const DWORD pid = running->dwProcessId;
    System::ScopedHandle service(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(service) << "OpenProcess failed: " << ::GetLastError();

    const std::wstring eventName = L"WelkoStopUnderRounds" + std::to_wstring(::GetCurrentProcessId());
    System::ScopedHandle clientsDone(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(clientsDone);
    std::vector<std::unique_ptr<ReadyProcess>> clients;
    for (DWORD i = 0; i < kRoundingClients; ++i) {
        clients.push_back(
            StartLoopingClient(eventName, eventName + L"Ready" + std::to_wstring(i), 1, GetParam().mode));
        ASSERT_TRUE(clients.back()->Started()) << "WELKO_LOOPING_CLIENT_EXE must name the client program";
    }
    for (DWORD i = 0; i < kRoundingClients; ++i)
        ASSERT_TRUE(clients[i]->WaitUntilReady(60000)) << "client " << i << " is not calling";
    // The load is under way once this service process has served as many rounds as there are clients.
    const auto served = [pid] {
        return CountLinesWrittenAfter(ReadDebugLog(LogPath()), pid, L"Updater: get download state", 0, 0);
    };
    const DWORD loadStart = ::GetTickCount();
    while (served() < kRoundingClients && ::GetTickCount() - loadStart < 60000) ::Sleep(200);
    ASSERT_GE(served(), kRoundingClients);
    std::cout << "load on after " << ::GetTickCount() - loadStart << " ms" << std::endl;

    SYSTEMTIME stopTime = {};
    ::GetLocalTime(&stopTime);
    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP));
    const DWORD stopSent = ::GetTickCount();
    // The old service counts as stopped once it reports so, or once another process serves:
    // the clients' next activations start the service anew.
    DWORD stoppedAfter = 0;
    DWORD goneAfter = 0;
    while ((!stoppedAfter || !goneAfter) && ::GetTickCount() - stopSent < 120000) {
        if (!goneAfter && ::WaitForSingleObject(service.Get(), 10) == WAIT_OBJECT_0)
            goneAfter = ::GetTickCount() - stopSent;
        const std::optional<SERVICE_STATUS_PROCESS> now = QueryServiceStatusNow();
        if (!stoppedAfter && now && (now->dwCurrentState == SERVICE_STOPPED || now->dwProcessId != pid))
            stoppedAfter = ::GetTickCount() - stopSent;
    }
    ::SetEvent(clientsDone.Get());
    std::cout << "stop under " << GetParam().what << ": STOPPED after " << stoppedAfter
              << " ms, process gone after " << goneAfter << " ms" << std::endl;

    ASSERT_NE(0u, goneAfter) << "the service process did not end within 120 s of the stop";
    EXPECT_LE(goneAfter, kRoundsStopBoundMs) << "the stop waited for the load to end";
    EXPECT_NE(0u, stoppedAfter);
    EXPECT_LE(stoppedAfter, kRoundsStopBoundMs);
    const std::wstring log = ReadDebugLog(LogPath());
    const size_t late = CountLinesWrittenAfter(log, pid, L"Updater: get download state",
                                               Milliseconds(stopTime), kLastServedAfterStopMs);
    std::cout << "stop under " << GetParam().what << ": "
              << CountLinesWrittenAfter(log, pid, L"Updater: get download state", Milliseconds(stopTime), 0)
              << " calls served after the stop, " << late << " more than 1 s after it" << std::endl;
    EXPECT_EQ(0u, late) << "the old process went on serving after the stop";
    // A client may not have had a round through before the stop: only its end is asked for.
    const DWORD endStart = ::GetTickCount();
    for (DWORD i = 0; i < kRoundingClients; ++i)
        EXPECT_TRUE(clients[i]->Wait(60000).has_value()) << "client " << i << " did not end";
    std::cout << "clients ended after " << ::GetTickCount() - endStart << " ms" << std::endl;
}
