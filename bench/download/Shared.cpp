// The client, the benchmark's own BITS jobs and the measuring in turns.
#include "bench/download/BenchDownload.h"

#include <cstdlib>
#include <cstring>

#include "jobs/BitsQueries.h"
#include "platform/system/HResult.h"

namespace BenchDownload {

const wchar_t kServiceName[] = L"WelkoUpdate";

// The handler keeps the raw client pointer, so the client must stay at its address while the
// connection can still deliver events.
HRESULT Connect(Client* client)
{
    const TestSupport::UpdaterConnection& connection =
        client->connection.emplace(TestSupport::ConnectUpdater());
    RETURN_IF_FAILED(connection.activation);
    RETURN_IF_FAILED(connection.advise);
    TestSupport::RecordingSink* sink = connection.sink;
    // The sink lives as long as the connection, which the client holds.
    sink->onInvoke = [client, sink] {
        const double now = Seconds();
        const std::pair<DISPID, long> event = sink->Events().back();
        const long state = event.second;
        // Zero marks a state not seen yet, so only its first arrival is timed; a repeat leaves the
        // earlier time alone.
        if (event.first == 1 && state >= 0 && state < 4 && client->stateTime[state] == 0)
            client->stateTime[state] = now;
    };
    return S_OK;
}

void Disconnect(Client* client)
{
    if (client->connection) TestSupport::DisconnectUpdater(*client->connection);
}

std::wstring UpdatePort()
{
    const char* port = getenv("WELKO_UPDATE_PORT");
    return port ? std::wstring(port, port + strlen(port)) : std::wstring(L"0");
}

HRESULT AddBenchJob(IBackgroundCopyManager* manager, std::vector<BenchJob>* jobs)
{
    wchar_t folder[MAX_PATH] = {};
    wchar_t file[MAX_PATH] = {};
    // Passing 0 makes Windows choose an unused name and create the empty file, so there is a file
    // to delete even if the job never runs.
    if (!::GetTempPathW(MAX_PATH, folder) || !::GetTempFileNameW(folder, L"wbn", 0, file))
        return HRESULT_FROM_WIN32(::GetLastError());
    BenchJob entry;
    entry.file = file;
    HRESULT hr = manager->CreateJob(L"WelkoBench", BG_JOB_TYPE_DOWNLOAD, &entry.id, &entry.job);
    RETURN_IF_FAILED(hr);
    const std::wstring url = L"http://127.0.0.1:" + UpdatePort() + L"/x";
    hr = entry.job->AddFile(url.c_str(), file);
    // Added even when AddFile failed, so that the caller's clean-up still finds the job to cancel
    // and the file to delete.
    jobs->push_back(std::move(entry));
    return hr;
}

// Walks the jobs of all users until the list ends, visit sets stop or a call fails. The count is
// taken before the walk, so stopping early doesn't lower it.
HRESULT ForEachBitsJob(IBackgroundCopyManager* manager,
                       const std::function<HRESULT(IBackgroundCopyJob* job, bool* stop)>& visit, ULONG* count)
{
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    HRESULT hr = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    RETURN_IF_FAILED(hr);
    if (count) {
        hr = jobs->GetCount(count);
        RETURN_IF_FAILED(hr);
    }
    for (bool stop = false; !stop;) {
        ATL::CComPtr<IBackgroundCopyJob> job;
        hr = jobs->Next(1, &job, nullptr);
        RETURN_IF_FAILED(hr);
        // At the end of the list Next returns S_FALSE, which passes the failure check above;
        // callers get S_OK instead.
        if (hr != S_OK || !job) return S_OK;
        hr = visit(job, &stop);
        RETURN_IF_FAILED(hr);
    }
    return S_OK;
}

// A failure to reach BITS also gives 0, so 0 doesn't prove that the queue is empty.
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

HRESULT MeasureInTurns(std::vector<Figure>& figures)
{
    for (Figure& figure : figures) {
        const double start = Seconds();
        HRESULT hr = figure.poll();
        RETURN_IF_FAILED(hr);
        // Aims at half a second a round: a 20 ms poll gets 25 polls, a 200 ms poll the minimum of
        // 5. The 1e-5 floor avoids dividing by zero and caps the count near 50,000.
        figure.polls = std::max(5, static_cast<int>(0.5 / std::max(1e-5, Seconds() - start)));
    }
    // Each round runs every figure once, so a slow spell of the machine is shared among them.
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

}  // namespace BenchDownload
