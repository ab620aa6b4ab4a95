// The pattern every job thread follows: the job hands its own IDispatch over in the Global
// Interface Table; the thread runs in an apartment of its own, fetches the pointer (revoking the
// cookie at once) and changes the job only by setting its properties by name, which COM carries
// into the job's apartment.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "platform/atl/CComPtr.h"

namespace Jobs {

// Registers job's IDispatch in the Global Interface Table; the cookie is handed to the thread.
HRESULT HandOverJobDispatch(IUnknown* job, DWORD* cookie);

// Fetches the job's IDispatch with the cookie and revokes the cookie whatever the outcome. A null
// pointer is logged with noInterfaceLine and gives E_POINTER.
HRESULT TakeJobDispatch(DWORD cookie, ATL::CComPtr<IDispatch>& job, const wchar_t* noInterfaceLine);

// Revokes a cookie that no thread will take.
void RevokeJobDispatch(DWORD cookie);

// Sets the job's property name to value: GetIDsOfNames, then a DISPATCH_PROPERTYPUT Invoke with
// one VT_I4 argument named DISPID_PROPERTYPUT.
HRESULT PutJobProperty(IDispatch* job, const wchar_t* name, long value);

// Waits for handle in a single-threaded apartment while still delivering the calls that COM
// brings to it (a job thread's release of its marshalled pointer among them).
DWORD WaitInApartment(HANDLE handle, DWORD milliseconds);

}  // namespace Jobs
