// Many clients at the same moment: CLIENTS processes each activate the updater, connect a sink
// and read DownloadState once, all released by one event; then each disconnects and ends. The
// driver reports how many succeeded, how each failure failed, which hung (did not end within the
// bound; ended by their handles), the service process's peak thread count with where its threads
// start (module of each thread's start address) and its peak address space, and whether and when
// the service stopped by itself afterwards. Exit code 0 when every client succeeded, none hung and
// (with an idle wait) the service stopped by itself; 1 otherwise.
//
//   crowd.exe CLIENTS [IDLE_WAIT_SECONDS]     the driver (IDLE_WAIT_SECONDS default 150, 0: skip)
//   crowd.exe --client <ready semaphore> <go event>   one client (started by the driver)
//
// A client's exit code: 0 all three steps worked, else the first failing HRESULT.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "support/ServiceHarness.h"

namespace {

// A sink that counts what it receives and answers everything.
class CountingSink : public IDispatch {
public:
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
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(::InterlockedDecrement(&m_refs)); }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return S_OK;
    }

private:
    volatile LONG m_refs = 0;
};

void Pump(DWORD milliseconds)
{
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < milliseconds) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    }
}

int RunClient(const wchar_t* readyName, const wchar_t* goName)
{
    static CountingSink sink;
    System::ScopedHandle ready(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, readyName));
    System::ScopedHandle go(::OpenEventW(SYNCHRONIZE, FALSE, goName));
    if (!ready || !go) return 2;
    System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
    if (!apartment.Succeeded()) return apartment.Result();
    ::ReleaseSemaphore(ready.Get(), 1, nullptr);
    ::WaitForSingleObject(go.Get(), 120000);
    HRESULT first = S_OK;
    {
        ATL::CComPtr<IWelkoUpdater> updater;
        ATL::CComPtr<IConnectionPointContainer> container;
        ATL::CComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                        reinterpret_cast<void**>(&updater));
        if (SUCCEEDED(hr))
            hr = updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point);
        if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
        EnumJobState state = JobState_None;
        if (SUCCEEDED(hr)) hr = updater->get_DownloadState(&state);
        first = hr;
        // The events of the first poll come through, as a client that stays a moment sees them.
        Pump(2000);
        if (cookie) point->Unadvise(cookie);
    }
    Pump(500);
    return SUCCEEDED(first) ? 0 : static_cast<int>(first);
}

struct ThreadPicture {
    size_t threads = 0;
    std::map<std::wstring, size_t> byModule;
};

// The threads of process pid, each named by the module its start address lies in.
ThreadPicture PictureThreads(DWORD pid)
{
    ThreadPicture picture;
    struct Range {
        ULONG_PTR begin, end;
        std::wstring name;
    };
    std::vector<Range> modules;
    System::ScopedHandle moduleSnapshot(
        ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
    if (moduleSnapshot.Get() != INVALID_HANDLE_VALUE) {
        MODULEENTRY32W module = {sizeof(module)};
        for (BOOL more = ::Module32FirstW(moduleSnapshot.Get(), &module); more;
             more = ::Module32NextW(moduleSnapshot.Get(), &module)) {
            const auto base = reinterpret_cast<ULONG_PTR>(module.modBaseAddr);
            modules.push_back({base, base + module.modBaseSize, module.szModule});
        }
    }
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryThread>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread"));
    System::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (snapshot.Get() == INVALID_HANDLE_VALUE) return picture;
    THREADENTRY32 entry = {sizeof(entry)};
    for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more;
         more = ::Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        ++picture.threads;
        std::wstring where = L"(unknown)";
        System::ScopedHandle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
        ULONG_PTR start = 0;
        // 9: the thread's Win32 start address.
        if (thread && query && query(thread.Get(), 9, &start, sizeof(start), nullptr) >= 0) {
            where = L"(outside any module)";
            for (const Range& range : modules) {
                if (start >= range.begin && start < range.end) where = range.name;
            }
        }
        ++picture.byModule[where];
    }
    return picture;
}

// Reserved and committed address space of process.
SIZE_T AddressSpace(HANDLE process)
{
    SIZE_T used = 0;
    MEMORY_BASIC_INFORMATION info = {};
    for (ULONG_PTR at = 0;
         ::VirtualQueryEx(process, reinterpret_cast<void*>(at), &info, sizeof(info)) == sizeof(info);) {
        if (info.State != MEM_FREE) used += info.RegionSize;
        const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return used;
}

int RunDriver(DWORD clients, DWORD idleWaitSeconds)
{
    const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
    const std::wstring readyName = L"WelkoCrowdReady" + suffix;
    const std::wstring goName = L"WelkoCrowdGo" + suffix;
    System::ScopedHandle ready(::CreateSemaphoreW(nullptr, 0, 100000, readyName.c_str()));
    System::ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, goName.c_str()));
    if (!ready || !go) return 2;
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);

    std::vector<System::ScopedHandle> processes;
    for (DWORD i = 0; i < clients; ++i) {
        std::wstring command = L"\"" + std::wstring(self) + L"\" --client " + readyName + L" " + goName;
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION info = {};
        if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &info)) {
            wprintf(L"could not start client %lu: %lu\n", i, ::GetLastError());
            break;
        }
        ::CloseHandle(info.hThread);
        processes.emplace_back(info.hProcess);
    }
    DWORD readyCount = 0;
    const DWORD readyStart = ::GetTickCount();
    while (readyCount < processes.size() && ::GetTickCount() - readyStart < 300000) {
        if (::WaitForSingleObject(ready.Get(), 1000) == WAIT_OBJECT_0) ++readyCount;
    }
    wprintf(L"clients started %u, ready %lu\n", static_cast<unsigned>(processes.size()), readyCount);
    fflush(stdout);

    ::SetEvent(go.Get());
    const DWORD goTick = ::GetTickCount();
    // The service's peak while the clients run.
    size_t peakThreads = 0;
    SIZE_T peakSpace = 0;
    ThreadPicture peakPicture;
    DWORD servicePid = 0;
    System::ScopedHandle service;
    size_t ended = 0;
    while (ended < processes.size() && ::GetTickCount() - goTick < 120000) {
        ended = 0;
        for (const auto& process : processes)
            if (::WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) ++ended;
        const auto status = TestSupport::QueryServiceStatusNow();
        if (status && status->dwProcessId && status->dwProcessId != servicePid) {
            servicePid = status->dwProcessId;
            service.Reset(
                ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, servicePid));
        }
        if (servicePid) {
            ThreadPicture picture = PictureThreads(servicePid);
            if (picture.threads > peakThreads) {
                peakThreads = picture.threads;
                peakPicture = picture;
            }
            if (service) {
                const SIZE_T space = AddressSpace(service.Get());
                if (space > peakSpace) peakSpace = space;
            }
        }
        ::Sleep(200);
    }
    std::map<DWORD, size_t> outcomes;
    size_t hung = 0;
    for (const auto& process : processes) {
        if (::WaitForSingleObject(process.Get(), 0) != WAIT_OBJECT_0) {
            ++hung;
            ::TerminateProcess(process.Get(), 0xDEAD);
            continue;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process.Get(), &code);
        ++outcomes[code];
    }
    wprintf(L"clients %lu: succeeded %u, hung %u, took %lu ms\n", clients, static_cast<unsigned>(outcomes[0]),
            static_cast<unsigned>(hung), ::GetTickCount() - goTick);
    for (const auto& outcome : outcomes)
        if (outcome.first != 0)
            wprintf(L"  failed 0x%08lx: %u\n", outcome.first, static_cast<unsigned>(outcome.second));
    wprintf(L"service pid %lu: peak threads %u, peak address space %u MiB\n", servicePid,
            static_cast<unsigned>(peakThreads), static_cast<unsigned>(peakSpace >> 20));
    for (const auto& where : peakPicture.byModule)
        wprintf(L"  threads starting in %ls: %u\n", where.first.c_str(), static_cast<unsigned>(where.second));
    fflush(stdout);

    if (idleWaitSeconds) {
        const DWORD waitStart = ::GetTickCount();
        bool stopped = false;
        while (::GetTickCount() - waitStart < idleWaitSeconds * 1000) {
            const auto status = TestSupport::QueryServiceStatusNow();
            if (status && status->dwCurrentState == SERVICE_STOPPED) {
                stopped = true;
                break;
            }
            ::Sleep(500);
        }
        wprintf(L"service %ls %lu s after the clients ended\n",
                stopped ? L"stopped by itself" : L"still running", (::GetTickCount() - waitStart) / 1000);
        if (!stopped) return 1;
    }
    return hung == 0 && outcomes[0] == clients ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && wcscmp(argv[1], L"--client") == 0) return RunClient(argv[2], argv[3]);
    if (argc < 2 || argc > 3) {
        fwprintf(stderr, L"usage: crowd.exe CLIENTS [IDLE_WAIT_SECONDS]\n");
        return 2;
    }
    const DWORD clients = wcstoul(argv[1], nullptr, 10);
    const DWORD idleWait = argc == 3 ? wcstoul(argv[2], nullptr, 10) : 150;
    if (clients == 0 || clients > 1000) return 2;
    return RunDriver(clients, idleWait);
}
