// What the download's polling costs, how late its end is reported, and what an activation costs.
// (1) One poll of the event thread (the state question and the progress question) with 1, 10 and
// 50 jobs in BITS, the recorded one walked last: as first built (a new manager and a walk over
// every job of every user for each question), through FindBitsJob as it is now, through what the
// event thread keeps between its polls, and asked straight of a kept job pointer (the limit). (2)
// CPU time per second of wall time of the service, the BITS host and the wineserver with 1, 10 and
// 50 connected clients, each of whose updater objects polls every second; once with no download
// recorded and once with a finished one recorded. (3) For a download over loopback, the time from
// the moment BITS reports the transfer done to the moment the client hears DownloadStateChange(2).
// (4) An activation of the updater against one of a bare LocalService COM server
// (bare_com_server.exe), with a finished download recorded and 50 jobs in BITS, and with none
// recorded.
//
// Runs in a throwaway prefix that tools/bench/download.sh prepares: the test-hooks build
// registered as the service, its update address pointing at the local update server, whose port
// is in WELKO_UPDATE_PORT. Every BITS job the bench creates itself is cancelled before it exits.
#include <windows.h>
#include <bits.h>
#include <ocidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "jobs/BitsQueries.h"
#include "tools/bench/BareComServer.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

namespace {

const wchar_t kServiceName[] = L"WelkoUpdate";
const int kPollRounds = 7;
const int kCpuSeconds = 10;
const int kDownloadRuns = 5;

double Seconds()
{
    static const double frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Pumps this thread's messages, so that COM delivers the events, until done() or timeoutMs.
template <typename Done>
bool PumpUntil(Done done, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (done()) return true;
        const DWORD elapsed = ::GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(10, timeoutMs - elapsed), QS_ALLINPUT);
    }
}

// The client's sink: notes when the first DownloadStateChange with each value arrived.
class EventSink : public IDispatch {
public:
    virtual ~EventSink() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, DIID__IWelkoUpdaterEvents))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override
    {
        const LONG count = ::InterlockedDecrement(&m_refs);
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        const double now = Seconds();
        if (dispid != 1 || !params || params->cArgs != 1 || params->rgvarg[0].vt != VT_I4) return S_OK;
        const long state = params->rgvarg[0].lVal;
        if (state >= 0 && state < 4 && m_stateTime[state] == 0) m_stateTime[state] = now;
        return S_OK;
    }

    void Reset() { std::fill(std::begin(m_stateTime), std::end(m_stateTime), 0.0); }
    double StateTime(long state) const { return m_stateTime[state]; }

private:
    LONG m_refs = 0;
    double m_stateTime[4] = {};
};

struct Client {
    ATL::CComPtr<IWelkoUpdater> updater;
    ATL::CComPtr<IConnectionPoint> point;
    ATL::CComPtr<EventSink> sink;
    DWORD cookie = 0;
};

HRESULT Connect(Client* client)
{
    HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                    reinterpret_cast<void**>(&client->updater));
    RETURN_IF_FAILED(hr);
    ATL::CComPtr<IConnectionPointContainer> container;
    hr = client->updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    RETURN_IF_FAILED(hr);
    hr = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &client->point);
    RETURN_IF_FAILED(hr);
    client->sink = new EventSink();
    return client->point->Advise(static_cast<IDispatch*>(client->sink.p), &client->cookie);
}

void Disconnect(Client* client)
{
    if (client->point && client->cookie) client->point->Unadvise(client->cookie);
    client->point.Release();
    client->updater.Release();
}

std::wstring UpdatePort()
{
    const char* port = getenv("WELKO_UPDATE_PORT");
    return port ? std::wstring(port, port + strlen(port)) : std::wstring(L"0");
}

// ---- (1) one poll ------------------------------------------------------------------------------

struct BenchJob {
    ATL::CComPtr<IBackgroundCopyJob> job;
    GUID id = GUID_NULL;
    std::wstring file;
};

HRESULT AddBenchJob(IBackgroundCopyManager* manager, std::vector<BenchJob>* jobs)
{
    wchar_t folder[MAX_PATH] = {};
    wchar_t file[MAX_PATH] = {};
    if (!::GetTempPathW(MAX_PATH, folder) || !::GetTempFileNameW(folder, L"wbn", 0, file))
        return HRESULT_FROM_WIN32(::GetLastError());
    BenchJob entry;
    entry.file = file;
    HRESULT hr = manager->CreateJob(L"WelkoBench", BG_JOB_TYPE_DOWNLOAD, &entry.id, &entry.job);
    RETURN_IF_FAILED(hr);
    const std::wstring url = L"http://127.0.0.1:" + UpdatePort() + L"/x";
    hr = entry.job->AddFile(url.c_str(), file);
    jobs->push_back(std::move(entry));
    return hr;
}

// The id of the job that the walk meets last, and how many jobs it met.
HRESULT LastEnumeratedJob(IBackgroundCopyManager* manager, GUID* id, ULONG* count)
{
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    HRESULT hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    RETURN_IF_FAILED(hr);
    hr = jobs->GetCount(count);
    RETURN_IF_FAILED(hr);
    *id = GUID_NULL;
    for (;;) {
        ATL::CComPtr<IBackgroundCopyJob> job;
        hr = jobs->Next(1, &job, nullptr);
        RETURN_IF_FAILED(hr);
        if (hr != S_OK || !job) return S_OK;
        hr = job->GetId(id);
        RETURN_IF_FAILED(hr);
    }
}

// The two questions of one poll as the service first asked them: each a new BITS manager and a walk
// over every user's jobs.
HRESULT WalkForJob(const GUID& id, IBackgroundCopyJob** job)
{
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    RETURN_IF_FAILED(hr);
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    RETURN_IF_FAILED(hr);
    hr = Jobs::FindBitsJob(jobs, id, job);
    return hr == S_OK ? S_OK : FAILED(hr) ? hr : E_UNEXPECTED;
}

HRESULT PollByWalk(const GUID& id)
{
    ATL::CComPtr<IBackgroundCopyJob> job;
    HRESULT hr = WalkForJob(id, &job);
    RETURN_IF_FAILED(hr);
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    hr = job->GetState(&state);
    RETURN_IF_FAILED(hr);
    volatile EnumJobState mapped = Jobs::MapBitsJobState(state);
    (void)mapped;
    job.Release();
    hr = WalkForJob(id, &job);
    RETURN_IF_FAILED(hr);
    long percent = 0;
    return Jobs::ComputeBitsJobProgress(job, &percent);
}

// The same two questions through FindBitsJob as it is now (the process's shared manager, the job
// asked for by its id), as Start, Cancel, Complete and the construction ask them.
HRESULT PollByFind(const GUID& id)
{
    ATL::CComPtr<IBackgroundCopyJob> job;
    HRESULT hr = Jobs::FindBitsJob(id, &job);
    if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    hr = job->GetState(&state);
    RETURN_IF_FAILED(hr);
    volatile EnumJobState mapped = Jobs::MapBitsJobState(state);
    (void)mapped;
    job.Release();
    hr = Jobs::FindBitsJob(id, &job);
    if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;
    long percent = 0;
    return Jobs::ComputeBitsJobProgress(job, &percent);
}

// The event thread's poll: the two questions through what it keeps between polls (its walks once
// in a while included).
HRESULT PollByWatch(Jobs::BitsJobWatch& watch, const GUID& id)
{
    bool found = false;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    HRESULT hr = watch.QueryState(id, &found, &state);
    RETURN_IF_FAILED(hr);
    if (!found) return E_UNEXPECTED;
    volatile EnumJobState mapped = Jobs::MapBitsJobState(state);
    (void)mapped;
    long percent = 0;
    return watch.QueryProgress(id, &percent);
}

// The limit: the same two questions asked of a job pointer that is kept.
HRESULT PollKeptPointer(IBackgroundCopyJob* job)
{
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    HRESULT hr = job->GetState(&state);
    RETURN_IF_FAILED(hr);
    volatile EnumJobState mapped = Jobs::MapBitsJobState(state);
    (void)mapped;
    long percent = 0;
    return Jobs::ComputeBitsJobProgress(job, &percent);
}

struct Figure {
    const char* label;
    std::function<HRESULT()> poll;
    int polls = 0;
    std::vector<double> rounds;
};

// Rounds of about half a second of polls each, the figures taking turns so that the machine's load
// touches them alike.
HRESULT MeasureInTurns(std::vector<Figure>& figures)
{
    for (Figure& figure : figures) {
        const double start = Seconds();
        HRESULT hr = figure.poll();
        RETURN_IF_FAILED(hr);
        figure.polls = std::max(5, static_cast<int>(0.5 / std::max(1e-5, Seconds() - start)));
    }
    for (int round = 0; round < kPollRounds; ++round) {
        for (Figure& figure : figures) {
            const double t0 = Seconds();
            for (int i = 0; i < figure.polls; ++i) {
                const HRESULT hr = figure.poll();
                RETURN_IF_FAILED(hr);
            }
            figure.rounds.push_back((Seconds() - t0) * 1000.0 / figure.polls);
        }
    }
    return S_OK;
}

HRESULT MeasurePoll()
{
    printf("(1) one poll: the state question, then the progress question\n");
    printf("    the job looked for is the last one the walk meets; median of %d rounds (fastest..slowest)\n",
           kPollRounds);
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    RETURN_IF_FAILED(hr);
    {
        std::vector<double> rounds;
        for (int round = 0; round < kPollRounds && SUCCEEDED(hr); ++round) {
            const double t0 = Seconds();
            for (int i = 0; i < 20 && SUCCEEDED(hr); ++i) {
                ATL::CComPtr<IBackgroundCopyManager> another;
                hr = Jobs::CreateBitsManager(&another);
            }
            rounds.push_back((Seconds() - t0) * 1000.0 / 20);
        }
        RETURN_IF_FAILED(hr);
        printf("  CreateBitsManager alone                                   %10.2f ms        (%.2f..%.2f)\n",
               Median(rounds), *std::min_element(rounds.begin(), rounds.end()),
               *std::max_element(rounds.begin(), rounds.end()));
    }
    std::vector<BenchJob> jobs;
    for (size_t wanted : {1u, 10u, 50u}) {
        while (jobs.size() < wanted && SUCCEEDED(hr)) hr = AddBenchJob(manager, &jobs);
        if (FAILED(hr)) break;
        GUID last = GUID_NULL;
        ULONG count = 0;
        hr = LastEnumeratedJob(manager, &last, &count);
        if (FAILED(hr)) break;
        ATL::CComPtr<IBackgroundCopyJob> kept;
        hr = manager->GetJob(last, &kept);
        if (FAILED(hr)) break;
        Jobs::BitsJobWatch watch;
        std::vector<Figure> figures;
        figures.push_back({"a new manager and a walk, twice", [&] { return PollByWalk(last); }});
        figures.push_back({"FindBitsJob (shared manager), twice", [&] { return PollByFind(last); }});
        figures.push_back({"the event thread's poll (kept)", [&] { return PollByWatch(watch, last); }});
        figures.push_back({"limit: a kept job pointer", [&] { return PollKeptPointer(kept); }});
        hr = MeasureInTurns(figures);
        if (FAILED(hr)) break;
        printf("  %2lu jobs in BITS (%2u created here):\n", count, static_cast<unsigned>(jobs.size()));
        for (const Figure& figure : figures)
            printf("    %-40s %5d polls a round %8.2f ms/poll   (%.2f..%.2f)\n", figure.label, figure.polls,
                   Median(figure.rounds), *std::min_element(figure.rounds.begin(), figure.rounds.end()),
                   *std::max_element(figure.rounds.begin(), figure.rounds.end()));
        printf("    the event thread's poll against the limit: %.2f times (goal at most 1.5)\n",
               Median(figures[2].rounds) / Median(figures[3].rounds));
        fflush(stdout);
    }
    // None of them was ever resumed, so cancelling is safe.
    for (auto& entry : jobs) {
        entry.job->Cancel();
        ::DeleteFileW(entry.file.c_str());
    }
    jobs.clear();
    // Cancelled jobs leave the enumeration when BITS gets round to it; the later figures walk
    // whatever is left.
    ULONG left = 0;
    const DWORD start = ::GetTickCount();
    do {
        ::Sleep(100);
        ATL::CComPtr<IEnumBackgroundCopyJobs> all;
        if (FAILED(manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &all)) || FAILED(all->GetCount(&left))) break;
    } while (left > 0 && ::GetTickCount() - start < 5000);
    printf("  after cancelling them: %lu jobs left in BITS\n", left);
    if (FAILED(hr)) printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
    return hr;
}

// ---- (2) the service's CPU -------------------------------------------------------------------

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

ULONG CountBitsJobs()
{
    ATL::CComPtr<IBackgroundCopyManager> manager;
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    ULONG count = 0;
    if (SUCCEEDED(Jobs::CreateBitsManager(&manager)) &&
        SUCCEEDED(manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs)))
        jobs->GetCount(&count);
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

// ---- (3) from BITS's end of the transfer to the client's event ---------------------------------

struct Watch {
    std::set<std::wstring> known;  // ids of the jobs that existed before the download
    System::ScopedHandle stop;
    double transferred = 0;
    double errored = 0;
    HRESULT result = S_OK;
};

std::wstring GuidKey(const GUID& id)
{
    wchar_t text[64] = {};
    ::StringFromGUID2(id, text, 64);
    return text;
}

HRESULT CollectJobIds(IBackgroundCopyManager* manager, std::set<std::wstring>* ids)
{
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    HRESULT hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    RETURN_IF_FAILED(hr);
    for (;;) {
        ATL::CComPtr<IBackgroundCopyJob> job;
        hr = jobs->Next(1, &job, nullptr);
        RETURN_IF_FAILED(hr);
        if (hr != S_OK || !job) return S_OK;
        GUID id = GUID_NULL;
        hr = job->GetId(&id);
        RETURN_IF_FAILED(hr);
        ids->insert(GuidKey(id));
    }
}

// One look at BITS: the state of the new job named "WelkoUpdate", if there is one yet.
HRESULT LookForDownload(IBackgroundCopyManager* manager, const Watch& watch, bool* found, BG_JOB_STATE* state)
{
    *found = false;
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    HRESULT hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    RETURN_IF_FAILED(hr);
    for (;;) {
        ATL::CComPtr<IBackgroundCopyJob> job;
        hr = jobs->Next(1, &job, nullptr);
        RETURN_IF_FAILED(hr);
        if (hr != S_OK || !job) return S_OK;
        System::ScopedCoTaskString name;
        hr = job->GetDisplayName(name.Receive());
        RETURN_IF_FAILED(hr);
        if (wcscmp(name.Get(), L"WelkoUpdate") != 0) continue;
        GUID id = GUID_NULL;
        hr = job->GetId(&id);
        RETURN_IF_FAILED(hr);
        if (watch.known.count(GuidKey(id))) continue;
        *found = true;
        return job->GetState(state);
    }
}

DWORD WINAPI WatchThread(void* parameter)
{
    Watch& watch = *static_cast<Watch*>(parameter);
    System::ScopedCoInitialize com(COINIT_MULTITHREADED);
    watch.result = com.Result();
    if (FAILED(watch.result)) return 1;
    {
        ATL::CComPtr<IBackgroundCopyManager> manager;
        watch.result = Jobs::CreateBitsManager(&manager);
        while (SUCCEEDED(watch.result) && ::WaitForSingleObject(watch.stop.Get(), 10) == WAIT_TIMEOUT) {
            bool found = false;
            BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
            watch.result = LookForDownload(manager, watch, &found, &state);
            const double now = Seconds();
            if (!found) continue;
            if (state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ACKNOWLEDGED) {
                watch.transferred = now;
                break;
            }
            if (state == BG_JOB_STATE_ERROR) {
                watch.errored = now;
                break;
            }
        }
    }
    return 0;
}

// The client stays connected afterwards, with the last download still recorded.
HRESULT MeasureDownloadLatency(Client& client)
{
    printf(
        "(3) from BITS's TRANSFERRED (seen by a 10 ms poll) to the client's DownloadStateChange(2), %lu jobs "
        "in "
        "BITS\n",
        CountBitsJobs());
    ATL::CComPtr<IBackgroundCopyManager> manager;
    HRESULT hr = Jobs::CreateBitsManager(&manager);
    RETURN_IF_FAILED(hr);
    hr = Connect(&client);
    RETURN_IF_FAILED(hr);
    std::vector<double> latencies;
    std::vector<double> transfers;
    for (int run = 0; run < kDownloadRuns && SUCCEEDED(hr); ++run) {
        Watch watch;
        hr = CollectJobIds(manager, &watch.known);
        if (FAILED(hr)) break;
        watch.stop.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        client.sink->Reset();
        System::ScopedHandle thread(::CreateThread(nullptr, 0, WatchThread, &watch, 0, nullptr));
        if (!thread) {
            hr = HRESULT_FROM_WIN32(::GetLastError());
            break;
        }
        const double begun = Seconds();
        hr = client.updater->BeginDownload();
        const bool heard = SUCCEEDED(hr) && PumpUntil(
                                                [&] {
                                                    return client.sink->StateTime(JobState_Finished) != 0 ||
                                                           client.sink->StateTime(JobState_Error) != 0;
                                                },
                                                120000);
        // Give the watcher a moment to see it too before it is told to stop.
        PumpUntil([&] { return ::WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0; }, 5000);
        ::SetEvent(watch.stop.Get());
        ::WaitForSingleObject(thread.Get(), 10000);
        if (FAILED(hr)) break;
        if (FAILED(watch.result)) {
            hr = watch.result;
            break;
        }
        if (!heard || client.sink->StateTime(JobState_Finished) == 0 || watch.transferred == 0) {
            printf("  run %d: no finished download (event %s, BITS %s)\n", run + 1,
                   heard ? "came" : "missing",
                   watch.errored       ? "ERROR"
                   : watch.transferred ? "TRANSFERRED"
                                       : "not seen done");
            hr = E_FAIL;
            break;
        }
        const double latency = (client.sink->StateTime(JobState_Finished) - watch.transferred) * 1000.0;
        latencies.push_back(latency);
        transfers.push_back((watch.transferred - begun) * 1000.0);
        printf("  run %d: BeginDownload to TRANSFERRED %6.0f ms, then %6.0f ms to DownloadStateChange(2)\n",
               run + 1, transfers.back(), latency);
        fflush(stdout);
        // The last download stays recorded (finished) for the CPU figures with a download.
        if (run + 1 < kDownloadRuns) hr = client.updater->CancelDownload();
    }
    if (!latencies.empty())
        printf("  %d runs: min %.0f ms, median %.0f ms, max %.0f ms (transfer median %.0f ms)\n",
               static_cast<int>(latencies.size()), *std::min_element(latencies.begin(), latencies.end()),
               Median(latencies), *std::max_element(latencies.begin(), latencies.end()), Median(transfers));
    if (FAILED(hr)) printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
    return hr;
}

// ---- (4) activation ----------------------------------------------------------------------------

std::wstring BesideThisExecutable(const wchar_t* name)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return std::wstring();
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\') + 1) + name;
}

HRESULT SetRegString(const std::wstring& key, const wchar_t* name, const std::wstring& value)
{
    System::ScopedRegKey handle;
    LONG error = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, nullptr, handle.Receive(), nullptr);
    if (error == ERROR_SUCCESS)
        error = ::RegSetValueExW(handle.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(error);
}

// The bare server as a LocalService COM server of this prefix: its class, its AppID and its
// service.
HRESULT RegisterBareServer()
{
    const std::wstring path = BesideThisExecutable(BenchBare::kExecutable);
    if (path.empty()) return E_FAIL;
    HRESULT hr = SetRegString(std::wstring(L"Software\\Classes\\CLSID\\") + BenchBare::kClsidText, L"AppID",
                              BenchBare::kAppIdText);
    RETURN_IF_FAILED(hr);
    hr = SetRegString(std::wstring(L"Software\\Classes\\AppID\\") + BenchBare::kAppIdText, L"LocalService",
                      BenchBare::kServiceName);
    RETURN_IF_FAILED(hr);
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return HRESULT_FROM_WIN32(::GetLastError());
    const std::wstring command = L"\"" + path + L"\"";
    System::ScopedServiceHandle service(
        ::CreateServiceW(manager.Get(), BenchBare::kServiceName, BenchBare::kServiceName, SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service && ::GetLastError() != ERROR_SERVICE_EXISTS) return HRESULT_FROM_WIN32(::GetLastError());
    return S_OK;
}

// Stops the bare server (at most 10 s) and deletes its service.
void RemoveBareServer()
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;
    System::ScopedServiceHandle service(
        ::OpenServiceW(manager.Get(), BenchBare::kServiceName, SERVICE_ALL_ACCESS));
    if (!service) return;
    SERVICE_STATUS status = {};
    if (::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
        for (int i = 0; i < 100 && ::QueryServiceStatus(service.Get(), &status) &&
                        status.dwCurrentState != SERVICE_STOPPED;
             ++i)
            ::Sleep(100);
    }
    ::DeleteService(service.Get());
}

HRESULT ActivateBare()
{
    ATL::CComPtr<IDispatch> object;
    return ::CoCreateInstance(BenchBare::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&object));
}

HRESULT ActivateUpdater()
{
    ATL::CComPtr<IWelkoUpdater> updater;
    return ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                              reinterpret_cast<void**>(&updater));
}

// An activation and the release of the object made, against both running servers, in turns.
HRESULT MeasureActivation(const char* label)
{
    printf("(4) activation and release of one object, %s (%lu jobs in BITS), both servers running\n", label,
           CountBitsJobs());
    std::vector<Figure> figures;
    figures.push_back({"bare LocalService COM server", ActivateBare});
    figures.push_back({"the updater", ActivateUpdater});
    const HRESULT hr = MeasureInTurns(figures);
    if (FAILED(hr)) {
        printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
        return hr;
    }
    for (const Figure& figure : figures)
        printf("  %-40s %5d a round %8.2f ms   (%.2f..%.2f)\n", figure.label, figure.polls,
               Median(figure.rounds), *std::min_element(figure.rounds.begin(), figure.rounds.end()),
               *std::max_element(figure.rounds.begin(), figure.rounds.end()));
    fflush(stdout);
    return S_OK;
}

}  // namespace

int main()
{
    System::ScopedCoInitialize com;
    if (!com.Succeeded()) return 1;
    int failures = 0;
    {
        if (FAILED(MeasurePoll())) ++failures;
        printf("\n");
        if (FAILED(MeasureServiceCpu("no download recorded"))) ++failures;
        printf("\n");
        Client downloader;
        if (FAILED(MeasureDownloadLatency(downloader))) ++failures;
        if (downloader.updater) {
            EnumJobState state = JobState_None;
            downloader.updater->get_DownloadState(&state);
            if (state == JobState_Finished) {
                printf("\n");
                if (FAILED(MeasureServiceCpu("a finished download recorded"))) ++failures;
            }
            printf("\n");
            HRESULT hr = RegisterBareServer();
            // Started once before the rounds, so that both servers run while they are measured.
            const double cold = Seconds();
            if (SUCCEEDED(hr)) hr = ActivateBare();
            if (SUCCEEDED(hr))
                printf("(4) the bare server's first activation (a start of its service): %.0f ms\n",
                       (Seconds() - cold) * 1000.0);
            ATL::CComPtr<IBackgroundCopyManager> manager;
            std::vector<BenchJob> jobs;
            if (SUCCEEDED(hr)) hr = Jobs::CreateBitsManager(&manager);
            while (SUCCEEDED(hr) && CountBitsJobs() < 50) hr = AddBenchJob(manager, &jobs);
            if (SUCCEEDED(hr) && state == JobState_Finished)
                hr = MeasureActivation("a finished download recorded");
            if (FAILED(hr)) {
                printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
                ++failures;
            }
            // After TRANSFERRED the cancel is safe.
            downloader.updater->CancelDownload();
            if (SUCCEEDED(hr)) {
                printf("\n");
                if (FAILED(MeasureActivation("no download recorded"))) ++failures;
            }
            for (auto& entry : jobs) {
                entry.job->Cancel();
                ::DeleteFileW(entry.file.c_str());
            }
            RemoveBareServer();
            Disconnect(&downloader);
        }
    }
    return failures;
}
