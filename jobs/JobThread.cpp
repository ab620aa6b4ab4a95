#include "jobs/JobThread.h"

#include <vector>

#include "foundation/locking/ScopedLock.h"
#include "foundation/locking/ThreadLock.h"
#include "foundation/logging/Logging.h"
#include "platform/atl/CComGITPtr.h"
#include "platform/atl/CComVariant.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedCoInitialize.h"

namespace Jobs {

namespace {

struct EnrolledThread {
    System::ScopedHandle thread;
    System::ScopedHandle endEvent;
};

// The job threads of the process. Only apartment threads start or end them; the threads
// themselves never look at this.
struct JobThreadSet {
    Locking::ThreadLock lock;
    std::vector<EnrolledThread> threads;
    bool ending = false;
};

JobThreadSet& Threads()
{
    static JobThreadSet set;
    return set;
}

bool Duplicate(HANDLE source, System::ScopedHandle& target)
{
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return false;
    target.Reset(copy);
    return true;
}

}  // namespace

JobApartmentApi& JobApartmentCalls()
{
    static JobApartmentApi api = {::CoInitialize, ::CoWaitForMultipleHandles};
    return api;
}

HRESULT HandOverJobDispatch(IUnknown* job, DWORD* cookie)
{
    *cookie = 0;
    ATL::CComPtr<IDispatch> dispatch;
    RETURN_IF_FAILED(job->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    ATL::CComGITPtr<IDispatch> git;
    RETURN_IF_FAILED(git.Attach(dispatch));
    *cookie = git.Detach();
    return S_OK;
}

HRESULT TakeJobDispatch(DWORD cookie, ATL::CComPtr<IDispatch>& job, const wchar_t* noInterfaceLine)
{
    ATL::CComGITPtr<IDispatch> git(cookie);
    const HRESULT hr = git.CopyTo(&job);
    git.Revoke();
    RETURN_IF_FAILED(hr);
    if (!job) {
        LOG_ERROR(L"%s", noInterfaceLine);
        return E_POINTER;
    }
    return S_OK;
}

void RevokeJobDispatch(DWORD cookie)
{
    // The table is reached only from inside an apartment: a thread in none joins the multithreaded
    // apartment for the call (one already in an apartment gets S_FALSE or RPC_E_CHANGED_MODE and
    // stays where it is).
    System::ScopedCoInitialize apartment(COINIT_MULTITHREADED);
    ATL::CComGITPtr<IDispatch> git(cookie);
    git.Revoke();
}

HRESULT EnterJobApartment(DWORD cookie)
{
    const HRESULT hr = JobApartmentCalls().coInitialize(nullptr);
    if (FAILED(hr)) RevokeJobDispatch(cookie);
    return hr;
}

HRESULT PutJobProperty(IDispatch* job, const wchar_t* name, long value)
{
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID dispid = DISPID_UNKNOWN;
    RETURN_IF_FAILED(job->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid));
    VARIANTARG argument;
    ::VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&argument, &named, 1, 1};
    return job->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                       nullptr);
}

HRESULT GetJobProperty(IDispatch* job, const wchar_t* name, long* value)
{
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID dispid = DISPID_UNKNOWN;
    RETURN_IF_FAILED(job->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid));
    ATL::CComVariant result;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    RETURN_IF_FAILED(job->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                                 nullptr, nullptr));
    if (result.vt != VT_I4) return DISP_E_TYPEMISMATCH;
    *value = result.lVal;
    return S_OK;
}

HRESULT WaitInApartment(HANDLE handle, DWORD milliseconds)
{
    DWORD index = 0;
    return JobApartmentCalls().coWaitForMultipleHandles(0, milliseconds, 1, &handle, &index);
}

HRESULT StartJobThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE endEvent,
                       System::ScopedHandle& thread, DWORD* threadId)
{
    JobThreadSet& set = Threads();
    Locking::ScopedLock lock(set.lock);
    if (set.ending) return CO_E_SERVER_STOPPING;
    // Threads that have ended leave the set as new ones come.
    for (auto it = set.threads.begin(); it != set.threads.end();) {
        if (::WaitForSingleObject(it->thread.Get(), 0) == WAIT_OBJECT_0) {
            it = set.threads.erase(it);
        } else {
            ++it;
        }
    }
    EnrolledThread entry;
    RETURN_LAST_ERROR_IF(endEvent && !Duplicate(endEvent, entry.endEvent));
    // Made suspended and let go only once enrolled and the caller holds its handle, so that a failure
    // on the way never leaves a thread running that nothing would end.
    System::ScopedHandle created(::CreateThread(nullptr, kJobThreadStackReserve, routine, parameter,
                                                CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION,
                                                threadId));
    RETURN_LAST_ERROR_IF(!created);
    set.threads.reserve(set.threads.size() + 1);
    if (!Duplicate(created.Get(), entry.thread)) {
        const HRESULT hr = HResultFromLastError();
        // It has run nothing yet, not even the loader's start of a thread.
        ::TerminateThread(created.Get(), static_cast<DWORD>(hr));
        return hr;
    }
    if (::ResumeThread(created.Get()) == static_cast<DWORD>(-1)) {
        const HRESULT hr = HResultFromLastError();
        ::TerminateThread(created.Get(), static_cast<DWORD>(hr));
        return hr;
    }
    set.threads.push_back(std::move(entry));
    thread = std::move(created);
    return S_OK;
}

JobThreadLaunch::~JobThreadLaunch()
{
    if (m_bPending) {
        RevokeJobDispatch(*m_cookie);
        *m_cookie = 0;
    }
}

HRESULT JobThreadLaunch::HandOver(IUnknown* job)
{
    RETURN_IF_FAILED(HandOverJobDispatch(job, m_cookie));
    m_bPending = true;
    return S_OK;
}

HRESULT JobThreadLaunch::Start(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE endEvent,
                               System::ScopedHandle& thread, DWORD* threadId)
{
    const HRESULT hr = StartJobThread(routine, parameter, endEvent, thread, threadId);
    if (FAILED(hr)) return Failed(hr);
    m_bPending = false;
    return S_OK;
}

HRESULT JobThreadLaunch::Failed(HRESULT hr)
{
    if (m_bPending) {
        RevokeJobDispatch(*m_cookie);
        *m_cookie = 0;
        m_bPending = false;
    }
    RETURN_HR_LOGGED(hr, m_lines.startFailed);
}

DWORD RunJobThread(const JobThreadLines& lines, DWORD cookie, const std::function<JobThreadEnd()>& body)
{
    LOG_INFO(L"%s", lines.started);
    System::ScopedCoInitialize apartment(System::ScopedCoInitialize::Adopt{}, EnterJobApartment(cookie));
    if (!apartment.Succeeded()) return static_cast<DWORD>(apartment.Result());
    const JobThreadEnd end = body();
    apartment.Uninitialize();
    if (end.reported) LOG_INFO(lines.exit, end.result);
    return static_cast<DWORD>(end.result);
}

HRESULT EndJobThreads(DWORD milliseconds)
{
    std::vector<EnrolledThread> threads;
    {
        JobThreadSet& set = Threads();
        Locking::ScopedLock lock(set.lock);
        set.ending = true;
        threads.swap(set.threads);
    }
    for (const auto& entry : threads) {
        if (entry.endEvent) ::SetEvent(entry.endEvent.Get());
    }
    // One bound for all of them; a thread that has ended by then still counts as ended.
    const DWORD start = ::GetTickCount();
    HRESULT result = S_OK;
    for (const auto& entry : threads) {
        const DWORD elapsed = ::GetTickCount() - start;
        const HRESULT hr =
            WaitInApartment(entry.thread.Get(), elapsed < milliseconds ? milliseconds - elapsed : 0);
        if (hr != S_OK && result == S_OK) result = hr;
    }
    return result;
}

}  // namespace Jobs
