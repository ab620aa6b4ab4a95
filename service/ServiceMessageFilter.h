// The message filter of the thread that serves the updater class. While the service runs, the
// thread takes every call. Once a stop has been requested it must reach the end of its message
// loop, but it may then be deep inside waits of its own: an outgoing call (to a client's sink, to
// BITS) delivers incoming calls while it waits for its answer, and each call taken there may call
// out and wait again. Clients that keep calling would keep it down there for as long as they
// call. So from the stop request on, the thread takes only the calls that help it end:
// - reference counting of objects already handed out (IRemUnknown, IRemUnknown2): a release ends
//   work, and the last release of a job thread's marshalled pointer is part of that thread's end;
// - the job threads' calls into their jobs (IDispatch, which no client can reach on a service
//   object: the updater answers no IDispatch): the stop waits for those threads to end, and a
//   rejected property write would be taken by a worker for a failure of its own;
// - activations (IClassFactory), so that the factory itself answers CO_E_SERVER_STOPPING, the
//   answer by which COM's activation knows to start a new server instead of using this one.
// Every other call is rejected: the caller gets RPC_E_CALL_REJECTED and the thread does nothing.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <atomic>

#include "platform/atl/CComPtr.h"

// What the filter answers for a call on interface iid: SERVERCALL_ISHANDLED or SERVERCALL_REJECTED.
DWORD IncomingCallVerdict(bool stopRequested, REFIID iid);

class CServiceMessageFilter : public IMessageFilter {
public:
    explicit CServiceMessageFilter(const std::atomic<bool>& stopRequested) noexcept
        : m_stopRequested(stopRequested)
    {
    }
    virtual ~CServiceMessageFilter() = default;

    // IUnknown: held by COM while registered; it takes no module lock, so it never keeps the
    // server alive by itself.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMessageFilter
    STDMETHODIMP_(DWORD)
    HandleInComingCall(DWORD callType, HTASK caller, DWORD tickCount, LPINTERFACEINFO interfaceInfo) override;
    // The thread's own calls that a callee rejects fail at once, as without a filter: a retry
    // would be a wait that takes incoming calls.
    STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK callee, DWORD tickCount, DWORD rejectType) override;
    STDMETHODIMP_(DWORD) MessagePending(HTASK callee, DWORD tickCount, DWORD pendingType) override;

private:
    LONG m_cRef = 0;
    const std::atomic<bool>& m_stopRequested;
};

// Registers a filter on the calling thread, a single-threaded apartment, for the life of a scope,
// and puts back the filter it replaced.
class ScopedMessageFilter {
public:
    explicit ScopedMessageFilter(IMessageFilter* filter) noexcept;
    ~ScopedMessageFilter();
    ScopedMessageFilter(const ScopedMessageFilter&) = delete;
    ScopedMessageFilter& operator=(const ScopedMessageFilter&) = delete;

    HRESULT Result() const noexcept { return m_hr; }

private:
    HRESULT m_hr;
    ATL::CComPtr<IMessageFilter> m_previous;
};
