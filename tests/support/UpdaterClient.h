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

// An activated updater with one sink connected. One that is still connected when it goes (a test
// that returned early) is disconnected as DisconnectUpdater does it, so that its thread never leaves
// the apartment while the service may still call the sink.
struct UpdaterConnection {
    UpdaterConnection() = default;
    UpdaterConnection(UpdaterConnection&& other) noexcept;
    UpdaterConnection& operator=(UpdaterConnection&&) = delete;
    UpdaterConnection(const UpdaterConnection&) = delete;
    UpdaterConnection& operator=(const UpdaterConnection&) = delete;
    ~UpdaterConnection();

    ATL::CComPtr<IWelkoUpdater> updater;
    ATL::CComPtr<RecordingSink> sink;  // records _IWelkoUpdaterEvents
    DWORD cookie = 0;
    HRESULT activation = E_FAIL;
    HRESULT advise = E_FAIL;
};
UpdaterConnection ConnectUpdater(bool failingSink = false);

// How long DisconnectUpdater waits for the service to let go of the sink.
constexpr DWORD kSinkReleaseTimeoutMs = 15000;

// Unadvises the sink, releases the updater, then pumps (at most kSinkReleaseTimeoutMs) until the
// service holds no reference to the sink any more. An event call that the service had begun
// before the unadvise still comes to this apartment afterwards; a thread that leaves its
// apartment with such a call on its way makes Wine's COM hang in the next CoUninitialize (the
// call's dispatch and the apartment's end wait for each other) and leaves the service's serving
// thread waiting for an answer that never comes. RPC_E_TIMEOUT when the service still held the
// sink at the bound; S_FALSE when nothing was connected.
HRESULT DisconnectUpdater(UpdaterConnection& connection);

}  // namespace TestSupport
