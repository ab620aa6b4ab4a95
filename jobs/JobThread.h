// The pattern every job thread follows: the job hands its own IDispatch over in the Global
// Interface Table; the thread runs in an apartment of its own, fetches the pointer (revoking the
// cookie at once) and changes the job only by setting its properties by name, which COM carries
// into the job's apartment.
//
// Every job thread is started through a JobThreadLaunch and runs through RunJobThread: one shape
// for the download worker, the download job's event thread and the installer worker, told apart
// by their log lines. StartJobThread underneath enrols each with the event that tells it to end. Before the
// service uninitialises COM it calls EndJobThreads: a job thread reaches its job through the apartment and
// uses the process's logger, download record and worker lock, so it must have ended before the objects it
// reaches go away.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>

#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"

namespace Jobs {

// Registers job's IDispatch in the Global Interface Table; the cookie is handed to the thread.
HRESULT HandOverJobDispatch(IUnknown* job, DWORD* cookie);

// Fetches the job's IDispatch with the cookie and revokes the cookie whatever the outcome. A null
// pointer is logged with noInterfaceLine and gives E_POINTER.
HRESULT TakeJobDispatch(DWORD cookie, ATL::CComPtr<IDispatch>& job, const wchar_t* noInterfaceLine);

// Revokes a cookie that no thread will take. Works from any thread, also one that could not join
// an apartment: a cookie left registered keeps its job (and the module lock) alive for good.
void RevokeJobDispatch(DWORD cookie);

// A job thread's apartment: CoInitialize, and when that fails the thread's cookie is revoked, since
// the thread's body (which would have taken it) never runs. The caller ends the thread with the
// failure; on success it owes the one CoUninitialize when its body has ended (a
// System::ScopedCoInitialize that adopts the result).
HRESULT EnterJobApartment(DWORD cookie);

// Sets the job's property name to value: GetIDsOfNames, then a DISPATCH_PROPERTYPUT Invoke with
// one VT_I4 argument named DISPID_PROPERTYPUT.
HRESULT PutJobProperty(IDispatch* job, const wchar_t* name, long value);

// Reads the job's property name: GetIDsOfNames, then a DISPATCH_PROPERTYGET Invoke; the result
// must come back as a VT_I4.
HRESULT GetJobProperty(IDispatch* job, const wchar_t* name, long* value);

// Waits for handle in a single-threaded apartment while still delivering the calls that COM
// brings to it (a job thread's release of its marshalled pointer among them). S_OK once handle is
// signalled, RPC_S_CALLPENDING when the time ran out, or the wait's failure.
HRESULT WaitInApartment(HANDLE handle, DWORD milliseconds);

// The address space each job thread reserves for its stack: one event thread runs per connected
// updater, and the 32-bit process has room for few threads of the image's default reserve. What a
// job thread's body needs (COM calls, BITS, the signature checks, a log line) is far less.
constexpr SIZE_T kJobThreadStackReserve = 256 * 1024;

// Starts a job thread (no security attributes, a stack of kJobThreadStackReserve) and enrols it with
// endEvent, the event it watches to know that it must end (null for a thread that ends by itself and is only
// awaited). thread receives the thread's handle. On failure no thread runs. Once EndJobThreads has
// begun no job thread starts: CO_E_SERVER_STOPPING. Every job class starts its threads here.
HRESULT StartJobThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE endEvent,
                       System::ScopedHandle& thread, DWORD* threadId);

// The lines that tell one kind of job thread from another in the log. exit and startFailed each
// take one HRESULT ("[0x%x]").
struct JobThreadLines {
    const wchar_t* started;
    const wchar_t* exit;
    const wchar_t* startFailed;
};

// The start of one job thread, in its steps: HandOver, whatever the thread needs prepared (its
// events; a step that fails ends through Failed), then Start. From the hand-over on, a start that
// fails revokes the cookie, sets it back to 0 and logs the start failure line, so that a failed
// start leaves no registration behind and the job as it was. The cookie lives where the thread
// reads it (the job, or what the thread is given).
class JobThreadLaunch {
public:
    JobThreadLaunch(const JobThreadLines& lines, DWORD* cookie) noexcept : m_lines(lines), m_cookie(cookie) {}
    // A launch left between its hand-over and its start still revokes the cookie (unlogged).
    ~JobThreadLaunch();
    JobThreadLaunch(const JobThreadLaunch&) = delete;
    JobThreadLaunch& operator=(const JobThreadLaunch&) = delete;

    // HandOverJobDispatch into the cookie; its failure is returned as it is, not logged.
    HRESULT HandOver(IUnknown* job);
    // StartJobThread; from its success on, the cookie is the thread's to take.
    HRESULT Start(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE endEvent,
                  System::ScopedHandle& thread, DWORD* threadId);
    // Ends a start that failed after the hand-over: revokes the cookie, logs hr with the start
    // failure line and returns it.
    HRESULT Failed(HRESULT hr);

private:
    const JobThreadLines& m_lines;
    DWORD* m_cookie;
    bool m_bPending = false;
};

// How a job thread's body ends: with its result, which the exit line reports and which is the
// thread's exit code; or with AtOnce, a code of its own and no exit line (the download worker that
// could not save its failure).
struct JobThreadEnd {
    JobThreadEnd(HRESULT hr) noexcept : result(hr) {}
    static JobThreadEnd AtOnce(HRESULT code) noexcept
    {
        JobThreadEnd end(code);
        end.reported = false;
        return end;
    }

    HRESULT result;
    bool reported = true;
};

// The routine of every job thread: the start line, an apartment of the thread's own entered with
// cookie (a thread that cannot enter ends at once with that failure as its exit code, the cookie
// revoked, no body run), the body, the apartment left, then the exit line with the body's result,
// which the thread ends with.
DWORD RunJobThread(const JobThreadLines& lines, DWORD cookie, const std::function<JobThreadEnd()>& body);

// Sets the end event of every enrolled thread that still runs and waits for them, at most
// milliseconds in all, delivering COM calls meanwhile. S_OK when every job thread has ended,
// RPC_S_CALLPENDING when one still ran at the bound, or the wait's failure. Called on the
// service's apartment thread before COM is uninitialised; no job thread starts afterwards.
HRESULT EndJobThreads(DWORD milliseconds);

// The two COM calls of the job threads' apartments, defaulting to the real functions. Tests swap
// in failing ones: Wine neither fails CoInitialize on a new thread nor a wait for a live thread.
struct JobApartmentApi {
    decltype(&::CoInitialize) coInitialize;
    decltype(&::CoWaitForMultipleHandles) coWaitForMultipleHandles;
};
JobApartmentApi& JobApartmentCalls();

}  // namespace Jobs
