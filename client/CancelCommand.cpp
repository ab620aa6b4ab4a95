// welko-client cancel: asks the service to cancel the download and forget it, and says that it
// waits while BITS takes its time.
#include <windows.h>

#include "ServiceLib.h"
#include "platform/system/ScopedHolder.h"
#include "client/ClientCommon.h"

namespace Client {

namespace {

constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);

// Wine's BITS, among others, can take many seconds to let go of a job that transfers: a cancel that
// says nothing meanwhile looks hung.
DWORD WINAPI SayCancelWaits(void* parameter)
{
    HANDLE done = static_cast<HANDLE>(parameter);
    for (DWORD waited = 2; ::WaitForSingleObject(done, waited == 2 ? 2000 : 5000) == WAIT_TIMEOUT;
         waited += 5)
        Err(L"waiting for the service and BITS to cancel the download (%lu s)...\n", waited);
    return 0;
}

HRESULT CancelSayingWhileItWaits(IWelkoUpdater* updater)
{
    System::ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    System::ScopedHandle speaker(done ? ::CreateThread(nullptr, 0, SayCancelWaits, done.Get(), 0, nullptr)
                                      : nullptr);
    const HRESULT hr = updater->CancelDownload();
    if (speaker) {
        ::SetEvent(done.Get());
        ::WaitForSingleObject(speaker.Get(), 10000);
    }
    return hr;
}

}  // namespace

int RunCancel(IWelkoUpdater* updater)
{
    const HRESULT hr = CancelSayingWhileItWaits(updater);
    if (hr == kInvalidState) {
        Err(L"there is no download to cancel.\n  Next: nothing; \"welko-client status\" shows the "
            L"record.\n");
        return Exit_NothingToCancel;
    }
    if (FAILED(hr)) {
        Err(L"the download could not be cancelled: %ls.\n", DescribeFailure(hr).c_str());
        return IsServerGone(hr) ? Exit_ServiceUnavailable : Exit_Failed;
    }
    Out(L"download cancelled\n");
    return Exit_Ok;
}

}  // namespace Client
