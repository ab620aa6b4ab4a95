// (4) An activation of the updater against one of a bare LocalService COM server
// (bare_com_server.exe): the first activation after both services started, with a finished download
// recorded and no other client; and activations in a row of both running servers, with and without
// another client, with a finished download recorded and with none.
#include <cstdio>

#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "bench/BareComServer.h"
#include "bench/download/BenchDownload.h"

namespace BenchDownload {

namespace {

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

}  // namespace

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

// Stops the service (at most 20 s), starts it again and waits for it to run (at most 20 s).
HRESULT RestartService(const wchar_t* name)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return HRESULT_FROM_WIN32(::GetLastError());
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, SERVICE_ALL_ACCESS));
    if (!service) return HRESULT_FROM_WIN32(::GetLastError());
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(service.Get(), &status)) return HRESULT_FROM_WIN32(::GetLastError());
    if (status.dwCurrentState != SERVICE_STOPPED) {
        ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
        for (int i = 0; i < 200 && ::QueryServiceStatus(service.Get(), &status) &&
                        status.dwCurrentState != SERVICE_STOPPED;
             ++i)
            ::Sleep(100);
        if (status.dwCurrentState != SERVICE_STOPPED)
            return HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    if (!::StartServiceW(service.Get(), 0, nullptr)) return HRESULT_FROM_WIN32(::GetLastError());
    for (int i = 0;
         i < 200 && ::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState != SERVICE_RUNNING;
         ++i)
        ::Sleep(100);
    return status.dwCurrentState == SERVICE_RUNNING ? S_OK
                                                    : HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);
}

HRESULT ActivateBare()
{
    ATL::CComPtr<IDispatch> object;
    return ::CoCreateInstance(BenchBare::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&object));
}
namespace {

HRESULT ActivateUpdater()
{
    ATL::CComPtr<IWelkoUpdater> updater;
    return ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                              reinterpret_cast<void**>(&updater));
}

HRESULT ActivateBareAsUpdater()
{
    ATL::CComPtr<IWelkoUpdater> object;
    return ::CoCreateInstance(BenchBare::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                              reinterpret_cast<void**>(&object));
}

// One activation and release, timed; its time added to *ms.
HRESULT TimeActivation(HRESULT (*activate)(), std::vector<double>* ms)
{
    const double start = Seconds();
    const HRESULT hr = activate();
    ms->push_back((Seconds() - start) * 1000.0);
    return hr;
}

void PrintFigure(const char* label, const std::vector<double>& rounds)
{
    const Bench::Spread spread = Bench::SpreadOf(rounds);
    printf("  %-52s %8.2f ms   (%.2f..%.2f)\n", label, spread.median, spread.low, spread.high);
}

}  // namespace

// The first activation of each server after its service started, no other client: each round
// restarts both services through the service control manager, lets them settle, then activates
// and releases one object of each (in turns which one goes first), the updater through
// IWelkoUpdater (its class offers no plain IDispatch) and the bare server through IDispatch; then,
// the bare server restarted again, the bare server through IWelkoUpdater: the stub that COM builds
// from the type library, which the updater's clients get.
HRESULT MeasureFirstActivation(const char* label, int rounds)
{
    printf(
        "(4) the first activation after the service started, %s, no other client (%lu jobs in BITS), "
        "%d rounds\n",
        label, CountBitsJobs(), rounds);
    std::vector<double> updater;
    std::vector<double> bare;
    std::vector<double> bareTyped;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        RETURN_IF_FAILED(RestartService(kServiceName));
        RETURN_IF_FAILED(RestartService(BenchBare::kServiceName));
        ::Sleep(500);
        HRESULT hr = S_OK;
        if (round % 2 == 0) {
            hr = TimeActivation(ActivateUpdater, &updater);
            if (SUCCEEDED(hr)) hr = TimeActivation(ActivateBare, &bare);
        } else {
            hr = TimeActivation(ActivateBare, &bare);
            if (SUCCEEDED(hr)) hr = TimeActivation(ActivateUpdater, &updater);
        }
        RETURN_IF_FAILED(hr);
        ratios.push_back(updater.back() / bare.back());
        RETURN_IF_FAILED(RestartService(BenchBare::kServiceName));
        ::Sleep(500);
        RETURN_IF_FAILED(TimeActivation(ActivateBareAsUpdater, &bareTyped));
    }
    PrintFigure("bare LocalService COM server (IDispatch)", bare);
    PrintFigure("bare LocalService COM server (IWelkoUpdater)", bareTyped);
    PrintFigure("the updater (IWelkoUpdater)", updater);
    printf(
        "  the updater against the bare server (IDispatch): %.2f times the median, %.2f the median of the "
        "pairs (goal at most 1.3)\n",
        Median(updater) / Median(bare), Median(ratios));
    printf("  the updater against the bare server (IWelkoUpdater): %.2f times the median\n",
           Median(updater) / Median(bareTyped));
    fflush(stdout);
    return S_OK;
}

// An activation and the release of the object made, against both running servers, in turns.
HRESULT MeasureActivation(const char* label)
{
    printf("(4) activation and release of one object, %s (%lu jobs in BITS), both servers running\n", label,
           CountBitsJobs());
    std::vector<Figure> figures;
    figures.push_back({"bare LocalService COM server", ActivateBare});
    figures.push_back({"bare server through IWelkoUpdater", ActivateBareAsUpdater});
    figures.push_back({"the updater", ActivateUpdater});
    const HRESULT hr = MeasureInTurns(figures);
    if (FAILED(hr)) {
        printf("  failed [0x%lx]\n", static_cast<unsigned long>(hr));
        return hr;
    }
    for (const Figure& figure : figures) {
        const Bench::Spread spread = Bench::SpreadOf(figure.rounds);
        printf("  %-40s %5d a round %8.2f ms   (%.2f..%.2f)\n", figure.label, figure.polls, spread.median,
               spread.low, spread.high);
    }
    fflush(stdout);
    return S_OK;
}

}  // namespace BenchDownload
