// A client process whose apartment stops answering: it activates the updater, connects a sink,
// optionally begins the download, sets the ready event, and then blocks its single-threaded
// apartment without pumping, as a hung client application does.
//
//   FrozenClient <ready event name> <seconds frozen> [download]
//
// After the frozen stretch it pumps for a few seconds (so that the calls that waited for it come
// through), disconnects, releases and ends. With "download" it calls BeginDownload before it
// freezes; a download that already runs (0x80040202) is fine.
//
// Exit code: 0 when the updater was activated and the sink connected, 1 when not, 2 for bad
// arguments.
#include <windows.h>

#include <cwchar>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"
#include "support/RecordingSink.h"

namespace {

void PumpFor(DWORD milliseconds)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        const DWORD elapsed = ::GetTickCount() - start;
        if (elapsed >= milliseconds) return;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - elapsed, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3 || argc > 4) return 2;
    wchar_t* end = nullptr;
    const unsigned long seconds = wcstoul(argv[2], &end, 10);
    if (!end || *end != L'\0' || seconds > 3600) return 2;
    const bool download = argc == 4 && wcscmp(argv[3], L"download") == 0;
    if (argc == 4 && !download) return 2;
    System::ScopedHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]));
    if (!ready) return 2;

    // Heap-made: the service may hold it past this apartment's end.
    ATL::CComPtr<TestSupport::RecordingSink> sink(TestSupport::RecordingSink::New(DIID__IWelkoUpdaterEvents));
    System::ScopedCoInitialize apartment(COINIT_APARTMENTTHREADED);
    if (!apartment.Succeeded()) return 1;
    ATL::CComPtr<IWelkoUpdater> updater;
    ATL::CComPtr<IConnectionPointContainer> container;
    ATL::CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (FAILED(::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                  reinterpret_cast<void**>(&updater))) ||
        FAILED(
            updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
        FAILED(container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point)) ||
        FAILED(point->Advise(sink, &cookie)))
        return 1;
    if (download) updater->BeginDownload();
    ::SetEvent(ready.Get());

    // Frozen: no message is taken, so no call COM brings to this apartment is answered.
    ::Sleep(static_cast<DWORD>(seconds) * 1000);

    PumpFor(5000);
    point->Unadvise(cookie);
    return 0;
}
