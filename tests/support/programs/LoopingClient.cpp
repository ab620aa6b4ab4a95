// A client process that keeps the service busy: each of its threads activates the updater once and
// then reads the download's state over and over, until a call fails (the service went away), the
// stop event is set, or the time limit passes. The ready event is set once every thread has made
// a call.
//
//   LoopingClient <stop event name> <ready event name> <seconds> <threads>
//
// Exit code: 0 when at least one call succeeded, 1 when none did, 2 for bad arguments.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

namespace {

struct LoopSettings {
    HANDLE stop;
    HANDLE ready;
    DWORD limitMs;
    LONG threads;
    volatile LONG succeeded;
    volatile LONG threadsCalling;
};

bool GoOn(const LoopSettings& settings, DWORD start)
{
    return ::WaitForSingleObject(settings.stop, 0) == WAIT_TIMEOUT &&
           ::GetTickCount() - start < settings.limitMs;
}

DWORD WINAPI CallLoop(void* parameter)
{
    auto* settings = static_cast<LoopSettings*>(parameter);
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
            ::InterlockedIncrement(&settings->succeeded);
            if (!called && ::InterlockedIncrement(&settings->threadsCalling) == settings->threads)
                ::SetEvent(settings->ready);
            called = true;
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
    if (argc != 5 || !ParseCount(argv[3], seconds) || !ParseCount(argv[4], threads) || threads > 16) return 2;
    System::ScopedHandle stop(::OpenEventW(SYNCHRONIZE, FALSE, argv[1]));
    System::ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
    if (!stop || !ready) return 2;

    // Static: a loop still in a call when the process ends must not outlive what it reads.
    static LoopSettings settings = {stop.Get(), ready.Get(), seconds * 1000, static_cast<LONG>(threads), 0,
                                    0};
    std::vector<System::ScopedHandle> running;
    for (DWORD i = 0; i < threads; ++i) {
        System::ScopedHandle thread(::CreateThread(nullptr, 0, CallLoop, &settings, 0, nullptr));
        if (thread) running.push_back(std::move(thread));
    }
    // Each loop ends by its own time limit; the extra time covers one call that is still going.
    for (auto& thread : running) ::WaitForSingleObject(thread.Get(), settings.limitMs + 30000);
    return settings.succeeded > 0 ? 0 : 1;
}
