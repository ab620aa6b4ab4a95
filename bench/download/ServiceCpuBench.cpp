// (2) CPU time per second of wall time of the service, the BITS host and the wineserver with 1, 10
// and 50 connected clients, each of whose updater objects polls every second.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/system/ScopedHolder.h"
#include "bench/download/BenchDownload.h"

namespace BenchDownload {

namespace {

const int kCpuSeconds = 10;

// The service's process id, as the service manager knows it.
HRESULT QueryServicePid(DWORD* pid)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return HRESULT_FROM_WIN32(::GetLastError());
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_QUERY_STATUS));
    if (!service) return HRESULT_FROM_WIN32(::GetLastError());
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof(status), &needed))
        return HRESULT_FROM_WIN32(::GetLastError());
    if (status.dwCurrentState != SERVICE_RUNNING || !status.dwProcessId) return E_UNEXPECTED;
    *pid = status.dwProcessId;
    return S_OK;
}

// How many threads the process has (each connected updater object adds its event thread).
int CountThreads(DWORD pid)
{
    System::ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more;
         more = ::Thread32Next(snapshot.Get(), &entry))
        if (entry.th32OwnerProcessID == pid) ++count;
    return count;
}

// Wine 8's GetProcessTimes answers for the calling process whatever process it is given, so the
// CPU times come from Linux, through drive Z:: the processes of this prefix (WINEPREFIX in their
// environment), told apart by their command lines.
std::string ReadUnixFile(const std::string& path)
{
    const std::wstring windowsPath = L"Z:" + std::wstring(path.begin(), path.end());
    System::ScopedFileHandle file(::CreateFileW(windowsPath.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                nullptr));
    if (!file) return std::string();
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (text.size() < 65536 && ::ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        text.append(buffer, read);
    return text;
}

struct UnixProcesses {
    std::string service;
    std::string bitsHost;
    std::string wineserver;
};

UnixProcesses FindUnixProcesses()
{
    UnixProcesses found;
    const char* prefix = getenv("WINEPREFIX");
    if (!prefix) return found;
    const std::string wanted = std::string("WINEPREFIX=") + prefix;
    WIN32_FIND_DATAW entry;
    System::ScopedFindHandle search(::FindFirstFileW(L"Z:\\proc\\*", &entry));
    if (!search) return found;
    do {
        const std::wstring name = entry.cFileName;
        if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
        const std::string pid(name.begin(), name.end());
        std::string environment = ReadUnixFile("/proc/" + pid + "/environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (("\n" + environment).find("\n" + wanted + "\n") == std::string::npos) continue;
        std::string command = ReadUnixFile("/proc/" + pid + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("WelkoUpdate.exe") != std::string::npos) found.service = pid;
        if (command.find("svchost.exe -k netsvcs") != std::string::npos) found.bitsHost = pid;
        if (command.find("wineserver") != std::string::npos) found.wineserver = pid;
    } while (::FindNextFileW(search.Get(), &entry));
    return found;
}

// utime + stime of /proc/PID/stat, in seconds (clock ticks of 10 ms); -1 when unknown.
double UnixCpuSeconds(const std::string& pid)
{
    if (pid.empty()) return -1;
    const std::string stat = ReadUnixFile("/proc/" + pid + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // After the command's closing parenthesis: state (field 3) ... utime (14), stime (15).
    const char* p = stat.c_str() + end + 1;
    double fields[13] = {};
    char state = 0;
    if (sscanf(p, " %c %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &state, &fields[0], &fields[1],
               &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7], &fields[8], &fields[9],
               &fields[10], &fields[11]) != 13)
        return -1;
    return (fields[10] + fields[11]) / 100.0;
}

}  // namespace

HRESULT MeasureServiceCpu(const char* label)
{
    printf("(2) CPU time per second of wall time over %d s, %s (%lu jobs in BITS)\n", kCpuSeconds, label,
           CountBitsJobs());
    std::vector<std::unique_ptr<Client>> clients;
    HRESULT hr = S_OK;
    for (size_t wanted : {1u, 10u, 50u}) {
        while (clients.size() < wanted && SUCCEEDED(hr)) {
            clients.push_back(std::make_unique<Client>());
            hr = Connect(clients.back().get());
        }
        if (FAILED(hr)) break;
        DWORD pid = 0;
        hr = QueryServicePid(&pid);
        if (FAILED(hr)) break;
        // Let the new event threads reach their steady once-a-second polling.
        PumpUntil([] { return false; }, 3000);
        const UnixProcesses processes = FindUnixProcesses();
        const std::string watched[3] = {processes.service, processes.bitsHost, processes.wineserver};
        double before[3], after[3];
        for (int i = 0; i < 3; ++i) before[i] = UnixCpuSeconds(watched[i]);
        const double t0 = Seconds();
        PumpUntil([] { return false; }, kCpuSeconds * 1000);
        for (int i = 0; i < 3; ++i) after[i] = UnixCpuSeconds(watched[i]);
        const double wall = Seconds() - t0;
        double rate[3];
        for (int i = 0; i < 3; ++i)
            rate[i] = before[i] < 0 || after[i] < 0 ? -1 : (after[i] - before[i]) * 1000.0 / wall;
        printf("  %2u clients: service %6.1f ms CPU/s (%3d threads)   BITS host %6.1f   wineserver %6.1f\n",
               static_cast<unsigned>(clients.size()), rate[0], CountThreads(pid), rate[1], rate[2]);
        fflush(stdout);
    }
    for (auto& client : clients) Disconnect(client.get());
    if (FAILED(hr)) printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
    return hr;
}

}  // namespace BenchDownload
