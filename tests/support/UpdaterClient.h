// A client of the updater class in the test process: activates it through COM, connects an event
// sink that records what arrives, and pumps messages while it waits.
#pragma once

#include <windows.h>

#include <functional>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "support/RecordingSink.h"

namespace TestSupport {

// Pumps this thread's messages (so that COM delivers the events) until done() or timeoutMs; done()
// is asked after each message and at least every pollMs.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, DWORD pollMs = 50);

// An activated updater with one sink connected.
struct UpdaterConnection {
    ATL::CComPtr<IWelkoUpdater> updater;
    ATL::CComPtr<RecordingSink> sink;  // records _IWelkoUpdaterEvents
    DWORD cookie = 0;
    HRESULT activation = E_FAIL;
    HRESULT advise = E_FAIL;
};
UpdaterConnection ConnectUpdater(bool failingSink = false);
HRESULT DisconnectUpdater(UpdaterConnection& connection);

}  // namespace TestSupport
