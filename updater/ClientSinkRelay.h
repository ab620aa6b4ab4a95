// The updater's calls into its clients' sinks, made where a client that stops answering cannot
// hold the service.
//
// A client's sink lives in the client's apartment. An event call into it, and the release of the
// last reference to it, are outgoing calls that wait until the client's thread takes them; a
// client that no longer pumps its apartment never does. Made on the serving thread, such a call
// keeps the message loop (and so the stop) below it until the client wakes, and the apartment's
// end at the stop releases every sink still held, waiting for each.
//
// So the connection point holds a relay in the client sink's place. The relay hands the sink over
// to the process's multithreaded apartment at once (while the client is still inside its Advise),
// and every later call into the sink (each event, then the final release) is made there, by a
// thread of the process's thread pool, one at a time per sink and in the order fired. The serving
// thread waits for a sink's delivery only a moment, delivering incoming calls meanwhile as COM's
// own outgoing call did: a client that answers sees its events as before, during the call that
// caused them. A sink that does not take an event within that moment is marked slow; its events go
// on queueing without being waited for until it has taken them all. From the stop on nothing is
// waited for, and a pool thread still inside a call into a frozen client ends with the process.
//
// A sink in the serving thread's own apartment (a test's, in the same process) is no proxy and
// cannot hang the thread in this way: it is stored and called as it is.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace ClientSinks {

// How long the serving thread waits for a sink to take one event before it marks the sink slow.
constexpr DWORD kDeliveryWaitMs = 500;
// Waits for deliveries that one thread nests in each other (a call delivered during a wait fires
// again); deeper ones do not wait.
constexpr unsigned kMaxNestedWaits = 4;
// Events kept for one sink that has not taken them; later ones are dropped (and logged once).
constexpr size_t kMaxPendingEvents = 4096;

// The object to store in sink's place: S_OK with a relay when sink is a proxy of another
// apartment, S_FALSE with sink itself (one reference added) when it is not. sink must be the
// pointer the connection point would have stored (it answers events' IID).
HRESULT RelayFor(IUnknown* sink, REFIID events, IUnknown** stored);

// From now on no thread waits for a delivery. Called once the stop has been requested.
void BeginStop();

// Relays alive and events still waiting to be taken, across all sinks (for the log and tests).
struct RelayCounts {
    LONG relays;
    LONG pendingEvents;
};
RelayCounts Counts();

}  // namespace ClientSinks
