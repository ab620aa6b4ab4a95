// A client process that keeps the service busy, until the stop event is set or the time limit
// passes. The ready event is set once every thread has made a call (with a mode: has begun its
// first round, since a busy service may keep one round waiting for long).
//
//   LoopingClient <stop event name> <ready event name> <seconds> <threads> [churn|sinks]
//
// Without a mode each thread activates the updater once and then reads the download's state over
// and over until a call fails (the service went away). With "churn" each thread goes round the
// whole life of an updater as a short-lived client does: activate, connect a sink, read the state,
// disconnect, release. With "sinks" it activates once and goes round the rest: connect a sink,
// read, disconnect. A round that fails is tried again, as a real client retries.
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

enum LoopMode { Loop_Hold, Loop_Churn, Loop_Sinks };

struct LoopSettings {
    HANDLE stop;
    HANDLE ready;
    DWORD limitMs;
    LONG threads;
    LoopMode mode;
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

// Connects a sink to the updater, reads the state and disconnects; true when all of it worked.
bool SinkRound(IWelkoUpdater* updater, IDispatch* sink)
{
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

HRESULT CreateUpdater(ATL::CComPtr<IWelkoUpdater>& updater)
{
    return ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                              reinterpret_cast<void**>(&updater));
}

// Rounds until the stop event or the time limit; a failed round is tried again after a pause.
DWORD RoundLoop(LoopSettings& settings)
{
    // Outlives the apartment: the service may still hold it when the apartment goes.
    TestSupport::RecordingSink sink(DIID__IWelkoUpdaterEvents);
    System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
    if (!apartment.Succeeded()) return 1;
    const DWORD start = ::GetTickCount();
    CountThreadGoing(settings);
    ATL::CComPtr<IWelkoUpdater> held;
    while (GoOn(settings, start)) {
        ATL::CComPtr<IWelkoUpdater> updater;
        bool done = false;
        if (settings.mode == Loop_Churn) {
            done = SUCCEEDED(CreateUpdater(updater)) && SinkRound(updater, &sink);
        } else if (held || SUCCEEDED(CreateUpdater(held))) {
            done = SinkRound(held, &sink);
        }
        if (done) {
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
    if (settings->mode != Loop_Hold) return RoundLoop(*settings);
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
    LoopMode mode = Loop_Hold;
    if (argc == 6) {
        if (wcscmp(argv[5], L"churn") == 0) {
            mode = Loop_Churn;
        } else if (wcscmp(argv[5], L"sinks") == 0) {
            mode = Loop_Sinks;
        } else {
            return 2;
        }
    }
    System::ScopedHandle stop(::OpenEventW(SYNCHRONIZE, FALSE, argv[1]));
    System::ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
    if (!stop || !ready) return 2;

    // Static: a loop still in a call when the process ends must not outlive what it reads.
    static LoopSettings settings = {
        stop.Get(), ready.Get(), seconds * 1000, static_cast<LONG>(threads), mode, 0, 0};
    std::vector<System::ScopedHandle> running;
    for (DWORD i = 0; i < threads; ++i) {
        System::ScopedHandle thread(::CreateThread(nullptr, 0, CallLoop, &settings, 0, nullptr));
        if (thread) running.push_back(std::move(thread));
    }
    // Each loop ends by its own time limit; the extra time covers one call that is still going.
    for (auto& thread : running) ::WaitForSingleObject(thread.Get(), settings.limitMs + 30000);
    return settings.succeeded > 0 ? 0 : 1;
}
