// A client process that keeps the service busy, until the stop event is set or the time limit
// passes. The ready event is set once every thread has made a call (with "churn": has begun its
// first round, since a busy service may keep one round waiting for long).
//
//   LoopingClient <stop event name> <ready event name> <seconds> <threads> [churn]
//
// Without "churn" each thread activates the updater once and then reads the download's state over
// and over until a call fails (the service went away). With it each thread goes round the whole
// life of an updater as a short-lived client does: activate, connect a sink, read the state,
// disconnect, release; a round that fails is tried again, as a real client retries.
//
// Exit code: 0 when at least one call succeeded, 1 when none did, 2 for bad arguments.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "support/RecordingSink.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

namespace {

struct LoopSettings {
    HANDLE stop;
    HANDLE ready;
    DWORD limitMs;
    LONG threads;
    bool churn;
    volatile LONG succeeded;
    volatile LONG threadsCalling;
};

bool GoOn(const LoopSettings& settings, DWORD start)
{
    return ::WaitForSingleObject(settings.stop, 0) == WAIT_TIMEOUT &&
           ::GetTickCount() - start < settings.limitMs;
}

void CountThreadGoing(LoopSettings& settings)
{
    if (::InterlockedIncrement(&settings.threadsCalling) == settings.threads) ::SetEvent(settings.ready);
}

void CountCall(LoopSettings& settings, bool& called)
{
    ::InterlockedIncrement(&settings.succeeded);
    if (!called) CountThreadGoing(settings);
    called = true;
}

// One whole life of an updater; true when the state was read.
bool UpdaterRound(IDispatch* sink)
{
    ATL::CComPtr<IWelkoUpdater> updater;
    if (FAILED(::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                  reinterpret_cast<void**>(&updater))))
        return false;
    ATL::CComPtr<IConnectionPointContainer> container;
    ATL::CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (FAILED(
            updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
        FAILED(container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point)) ||
        FAILED(point->Advise(sink, &cookie)))
        return false;
    EnumJobState state = JobState_None;
    const bool read = SUCCEEDED(updater->get_DownloadState(&state));
    return SUCCEEDED(point->Unadvise(cookie)) && read;
}

DWORD ChurnLoop(LoopSettings& settings)
{
    // Outlives the apartment: the service may still hold it when the apartment goes.
    TestSupport::RecordingSink sink(DIID__IWelkoUpdaterEvents);
    System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
    if (!apartment.Succeeded()) return 1;
    const DWORD start = ::GetTickCount();
    CountThreadGoing(settings);
    while (GoOn(settings, start)) {
        if (UpdaterRound(&sink)) {
            ::InterlockedIncrement(&settings.succeeded);
        } else {
            ::Sleep(50);
        }
    }
    return 0;
}

DWORD WINAPI CallLoop(void* parameter)
{
    auto* settings = static_cast<LoopSettings*>(parameter);
    if (settings->churn) return ChurnLoop(*settings);
    System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
    if (!apartment.Succeeded()) return 1;
    const DWORD start = ::GetTickCount();
    {
        // Activated once: a new activation after the stop would only start the service again.
        ATL::CComPtr<IWelkoUpdater> updater;
        while (!updater && GoOn(*settings, start)) {
            if (FAILED(::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                          reinterpret_cast<void**>(&updater))))
                ::Sleep(50);
        }
        bool called = false;
        while (updater && GoOn(*settings, start)) {
            EnumJobState state = JobState_None;
            if (FAILED(updater->get_DownloadState(&state))) break;
            CountCall(*settings, called);
        }
    }
    return 0;
}

bool ParseCount(const wchar_t* text, DWORD& value)
{
    wchar_t* end = nullptr;
    const unsigned long parsed = wcstoul(text, &end, 10);
    if (!end || *end != L'\0' || parsed == 0 || parsed > 1000) return false;
    value = static_cast<DWORD>(parsed);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    DWORD seconds = 0;
    DWORD threads = 0;
    if (argc < 5 || argc > 6 || !ParseCount(argv[3], seconds) || !ParseCount(argv[4], threads) ||
        threads > 16)
        return 2;
    const bool churn = argc == 6;
    if (churn && wcscmp(argv[5], L"churn") != 0) return 2;
    System::ScopedHandle stop(::OpenEventW(SYNCHRONIZE, FALSE, argv[1]));
    System::ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
    if (!stop || !ready) return 2;

    // Static: a loop still in a call when the process ends must not outlive what it reads.
    static LoopSettings settings = {
        stop.Get(), ready.Get(), seconds * 1000, static_cast<LONG>(threads), churn, 0, 0};
    std::vector<System::ScopedHandle> running;
    for (DWORD i = 0; i < threads; ++i) {
        System::ScopedHandle thread(::CreateThread(nullptr, 0, CallLoop, &settings, 0, nullptr));
        if (thread) running.push_back(std::move(thread));
    }
    // Each loop ends by its own time limit; the extra time covers one call that is still going.
    for (auto& thread : running) ::WaitForSingleObject(thread.Get(), settings.limitMs + 30000);
    return settings.succeeded > 0 ? 0 : 1;
}
