// The clock, the medians, the client, the benchmark's own BITS jobs and the measuring in turns.
#include "tools/bench/download/BenchDownload.h"

#include <cstdlib>
#include <cstring>

#include "jobs/BitsQueries.h"
#include "platform/system/HResult.h"

namespace BenchDownload {

const wchar_t kServiceName[] = L"WelkoUpdate";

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

}  // namespace BenchDownload
