#include "updater/ClientSinkRelay.h"

#include <oaidl.h>

#include <deque>
#include <memory>
#include <new>

#include "foundation/locking/ScopedLock.h"
#include "foundation/locking/ThreadLock.h"
#include "foundation/logging/Logging.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"
#include "platform/system/ScopedHolder.h"

namespace ClientSinks {

namespace {

volatile LONG g_relays = 0;
volatile LONG g_pendingEvents = 0;

// Set at the stop and never reset: the process ends after it. It lives as long as the process.
HANDLE StopEvent()
{
    static const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return stop;
}

// The sinks' proxies live in the multithreaded apartment between the pool threads' visits; the
// apartment must outlast every visit, or its end would release (and wait for) every sink it holds.
// It is kept up until the process ends: by COM's own count where the system has one, else by a
// thread that stays in it.
DWORD WINAPI StayInMultithreadedApartment(void* joined)
{
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    *static_cast<HRESULT*>(joined) = hr;
    if (FAILED(hr)) return static_cast<DWORD>(hr);
    // The process handle is signalled only when the process ends.
    ::WaitForSingleObject(::GetCurrentProcess(), INFINITE);
    return 0;
}

HRESULT KeepMultithreadedApartment()
{
    static const HRESULT kept = [] {
        using IncrementUsage = HRESULT(WINAPI*)(void**);
        const HMODULE ole32 = ::GetModuleHandleW(L"ole32.dll");
        const auto increment =
            ole32 ? reinterpret_cast<IncrementUsage>(::GetProcAddress(ole32, "CoIncrementMTAUsage"))
                  : nullptr;
        void* cookie = nullptr;
        if (increment) return increment(&cookie);
        volatile HRESULT joined = E_PENDING;
        System::ScopedHandle thread(::CreateThread(nullptr, 64 * 1024, StayInMultithreadedApartment,
                                                   const_cast<HRESULT*>(&joined),
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        if (!thread) return HResultFromLastError();
        while (joined == E_PENDING && ::WaitForSingleObject(thread.Get(), 10) == WAIT_TIMEOUT) {
        }
        return joined == E_PENDING ? E_FAIL : static_cast<HRESULT>(joined);
    }();
    return kept;
}

struct PendingEvent {
    DISPID dispid;
    long value;
};

// One client sink and what is still to be done with it. The serving thread adds; one pool thread
// at a time takes, in order. The sink's own pointers are touched by that pool thread only.
class Channel {
public:
    Channel() : m_taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    bool Made() const { return m_taken.IsValid(); }

    Locking::ThreadLock lock;
    std::deque<PendingEvent> pending;
    bool scheduled = false;
    bool releaseRequested = false;
    bool slow = false;
    bool dropLogged = false;
    bool handedOver = false;
    ULONGLONG queued = 0;
    ULONGLONG taken = 0;

    // Until the first pool visit: the sink marshalled for the multithreaded apartment.
    ATL::CComPtr<IStream> handOver;
    // From then on: the sink's proxy in that apartment.
    ATL::CComPtr<IDispatch> sink;

    HANDLE TakenEvent() const { return m_taken.Get(); }

private:
    System::ScopedHandle m_taken;
};

DWORD WINAPI Deliver(void* parameter);

// Asks the pool for a visit unless one is under way; false when the pool refused.
bool Schedule(const std::shared_ptr<Channel>& channel)
{
    {
        Locking::ScopedLock lock(channel->lock);
        if (channel->scheduled) return true;
        channel->scheduled = true;
    }
    std::shared_ptr<Channel>* visit = new (std::nothrow) std::shared_ptr<Channel>(channel);
    if (visit && ::QueueUserWorkItem(Deliver, visit, WT_EXECUTELONGFUNCTION)) return true;
    const HRESULT hr = visit ? HResultFromLastError() : E_OUTOFMEMORY;
    delete visit;
    Locking::ScopedLock lock(channel->lock);
    channel->scheduled = false;
    LOG_ERROR(L"Updater: failed to queue a call into a client's sink [0x%x]", hr);
    return false;
}

// Waits on the serving thread, delivering incoming calls, until the channel has taken everything
// up to ticket, at most kDeliveryWaitMs; marks the channel slow when it did not.
void WaitTaken(Channel& channel, ULONGLONG ticket)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        {
            Locking::ScopedLock lock(channel.lock);
            if (channel.taken >= ticket) return;
            const DWORD elapsed = ::GetTickCount() - start;
            if (elapsed >= kDeliveryWaitMs || ::WaitForSingleObject(StopEvent(), 0) == WAIT_OBJECT_0) {
                if (!channel.slow && elapsed >= kDeliveryWaitMs) {
                    channel.slow = true;
                    LOG_WARNING(
                        L"Updater: a client's sink took no event within %u ms; its events are queued "
                        L"without waiting (%u more queued)",
                        kDeliveryWaitMs, static_cast<unsigned>(channel.pending.size()));
                }
                return;
            }
            // Reset under the lock that the pool thread sets it under: no take is missed.
            ::ResetEvent(channel.TakenEvent());
        }
        HANDLE handles[] = {channel.TakenEvent(), StopEvent()};
        DWORD index = 0;
        const HRESULT hr = ::CoWaitForMultipleHandles(0, 100, ARRAYSIZE(handles), handles, &index);
        if (FAILED(hr) && hr != RPC_S_CALLPENDING) return;
    }
}

// Calls delivered during a wait may fire again and wait in turn; the depth is bounded so that a
// crowd of clients cannot pile the serving thread's stack up.
void WaitNested(Channel& channel, ULONGLONG ticket, bool wait)
{
    thread_local unsigned t_depth = 0;
    if (!wait || t_depth >= kMaxNestedWaits) return;
    ++t_depth;
    WaitTaken(channel, ticket);
    --t_depth;
}

// The hand-over counts as the channel's first take (ticket 1); the events and the final release
// follow in the order they were queued.
void MarkTaken(Channel& channel, bool event)
{
    Locking::ScopedLock lock(channel.lock);
    ++channel.taken;
    if (event) ::InterlockedDecrement(&g_pendingEvents);
    ::SetEvent(channel.TakenEvent());
}

DWORD WINAPI Deliver(void* parameter)
{
    std::unique_ptr<std::shared_ptr<Channel>> visit(static_cast<std::shared_ptr<Channel>*>(parameter));
    Channel& channel = **visit;
    System::ScopedCoInitialize apartment(COINIT_MULTITHREADED);
    if (!channel.handedOver) {
        // Only this visit touches the hand-over: the serving thread set it before the first one.
        const HRESULT hr = ::CoGetInterfaceAndReleaseStream(channel.handOver.Detach(), IID_IDispatch,
                                                            reinterpret_cast<void**>(&channel.sink));
        if (FAILED(hr)) LOG_ERROR(L"Updater: failed to take over a client's sink [0x%x]", hr);
        channel.handedOver = true;
        MarkTaken(channel, false);
    }
    for (;;) {
        PendingEvent next = {};
        {
            Locking::ScopedLock lock(channel.lock);
            if (channel.pending.empty()) {
                if (!channel.releaseRequested) {
                    channel.scheduled = false;
                    channel.slow = false;
                    return 0;
                }
                break;
            }
            next = channel.pending.front();
            channel.pending.pop_front();
        }
        if (channel.sink) {
            VARIANTARG argument;
            ::VariantInit(&argument);
            argument.vt = VT_I4;
            argument.lVal = next.value;
            DISPPARAMS params = {&argument, nullptr, 1, 0};
            // What the client answers is ignored, as it always was; a failure is worth a trace.
            const HRESULT hr = channel.sink->Invoke(next.dispid, IID_NULL, LOCALE_USER_DEFAULT,
                                                    DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
            if (FAILED(hr)) LOG_TRACE(L"Updater: a client's sink failed event %ld [0x%x]", next.dispid, hr);
        }
        MarkTaken(channel, true);
    }
    // The connection is gone and every event it had was taken: the last reference goes, here.
    channel.sink.Release();
    ::InterlockedDecrement(&g_relays);
    LOG_TRACE(L"Updater: released a client's sink");
    {
        Locking::ScopedLock lock(channel.lock);
        channel.scheduled = false;
    }
    MarkTaken(channel, false);
    return 0;
}

// Stands in the connection point for one client sink.
class Relay final : public IDispatch {
public:
    Relay(REFIID events, std::shared_ptr<Channel> channel) : m_events(events), m_channel(std::move(channel))
    {
    }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, m_events))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() override
    {
        const LONG count = ::InterlockedDecrement(&m_refs);
        if (count == 0) {
            // The final release of the client's sink is one more call into the client: it waits
            // behind the events still queued for it, on the pool. A client that answers has it
            // before the call that let the sink go (its Unadvise, its release of the updater)
            // returns, as with a sink released in place: a client may leave its apartment right
            // after, and a call into an apartment that is ending hangs under Wine.
            ULONGLONG ticket = 0;
            bool wait = false;
            {
                Locking::ScopedLock lock(m_channel->lock);
                m_channel->releaseRequested = true;
                ticket = ++m_channel->queued;
                wait = !m_channel->slow;
            }
            if (Schedule(m_channel)) {
                WaitNested(*m_channel, ticket, wait);
            } else {
                // Released here, its proxy would be called from the wrong apartment: it is kept
                // (deliberately leaked) until the process ends.
                new (std::nothrow) std::shared_ptr<Channel>(m_channel);
                LOG_ERROR(L"Updater: a client's sink is kept until the process ends");
            }
            delete this;
        }
        return static_cast<ULONG>(count);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Takes the events the updater fires: one VT_I4 argument, DISPATCH_METHOD.
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        if (!params || params->cArgs != 1 || params->cNamedArgs != 0 || params->rgvarg[0].vt != VT_I4)
            return DISP_E_BADPARAMCOUNT;
        Channel& channel = *m_channel;
        ULONGLONG ticket = 0;
        bool wait = false;
        {
            Locking::ScopedLock lock(channel.lock);
            if (channel.pending.size() >= kMaxPendingEvents) {
                if (!channel.dropLogged)
                    LOG_WARNING(L"Updater: a client's sink has %u events pending; later ones are dropped",
                                static_cast<unsigned>(channel.pending.size()));
                channel.dropLogged = true;
                return S_OK;
            }
            try {
                channel.pending.push_back(PendingEvent{dispid, params->rgvarg[0].lVal});
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            ::InterlockedIncrement(&g_pendingEvents);
            ticket = ++channel.queued;
            wait = !channel.slow;
        }
        if (!Schedule(m_channel)) return S_OK;
        WaitNested(channel, ticket, wait);
        return S_OK;
    }

private:
    volatile LONG m_refs = 1;
    IID m_events;
    std::shared_ptr<Channel> m_channel;
};

}  // namespace

HRESULT RelayFor(IUnknown* sink, REFIID events, IUnknown** stored)
{
    if (!stored) return E_POINTER;
    *stored = nullptr;
    if (!sink) return E_POINTER;
    // Every proxy answers IClientSecurity itself, without asking the object behind it.
    ATL::CComPtr<IClientSecurity> proxy;
    if (FAILED(sink->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&proxy))) || !proxy) {
        sink->AddRef();
        *stored = sink;
        return S_FALSE;
    }
    RETURN_IF_FAILED_LOGGED(KeepMultithreadedApartment(),
                            L"Updater: failed to keep a multithreaded apartment [0x%x]");
    ATL::CComPtr<IDispatch> dispatch;
    RETURN_IF_FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    std::shared_ptr<Channel> channel;
    try {
        channel = std::make_shared<Channel>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    RETURN_LAST_ERROR_IF(!channel->Made());
    RETURN_IF_FAILED_LOGGED(
        ::CoMarshalInterThreadInterfaceInStream(IID_IDispatch, dispatch, &channel->handOver),
        L"Updater: failed to hand a client's sink over [0x%x]");
    Relay* relay = new (std::nothrow) Relay(events, channel);
    if (!relay) {
        // Released where it was marshalled: the client is still inside its Advise and answers.
        ::CoReleaseMarshalData(channel->handOver);
        return E_OUTOFMEMORY;
    }
    ::InterlockedIncrement(&g_relays);
    // Taken over at once (the client is still in its Advise and answers what the take-over asks of
    // it); not waited for: a take-over that waits for a client waits on the pool.
    channel->queued = 1;
    Schedule(channel);
    *stored = static_cast<IDispatch*>(relay);
    return S_OK;
}

void BeginStop()
{
    ::SetEvent(StopEvent());
}

RelayCounts Counts()
{
    return {g_relays, g_pendingEvents};
}

}  // namespace ClientSinks
