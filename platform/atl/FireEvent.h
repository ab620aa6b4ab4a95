// The firing loop that every event source here uses: one VT_I4 argument, DISPATCH_METHOD, to
// each sink of a connection point's array.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "platform/atl/CComDynamicUnkArray.h"
#include "platform/atl/CComPtr.h"

namespace ATL {

// The number of connections is taken once; each index is checked against the current number,
// because a sink's call may let COM deliver an Unadvise that shrinks the list meanwhile. Every
// sink is called whatever the others answer; the result is the last sink's failure, if the last
// sink called failed, else S_OK. The sinks are what the point stored for its dispinterface.
//
// owner is the object whose point holds sinks. A call may also let COM deliver its client's last
// Release; the loop holds a reference to owner so that the object, and with it sinks, outlives
// the loop and goes only when the reference is dropped at the end. owner must not be in its
// FinalConstruct with a count of 0 (nothing fires before a sink can connect).
inline HRESULT FireToSinks(IUnknown* owner, const CComDynamicUnkArray& sinks, DISPID dispid, long value)
{
    CComPtr<IUnknown> keepAlive(owner);
    HRESULT last = S_OK;
    const int count = sinks.GetSize();
    for (int i = 0; i < count; ++i) {
        CComPtr<IUnknown> sink = i < sinks.GetSize() ? sinks.GetAt(i) : nullptr;
        if (!sink) continue;
        VARIANTARG argument;
        ::VariantInit(&argument);
        argument.vt = VT_I4;
        argument.lVal = value;
        DISPPARAMS params = {&argument, nullptr, 1, 0};
        last = static_cast<IDispatch*>(static_cast<IUnknown*>(sink))
                   ->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                            nullptr);
    }
    return FAILED(last) ? last : S_OK;
}

}  // namespace ATL
