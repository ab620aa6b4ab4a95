// What the two job classes share: the interface IWelkoUpdaterJob served from UpdaterLib, the
// events of _IWelkoUpdaterJobEvents fired through one connection point, the property rule for
// State and Progress, the BSTR property rules and the way a job raises an error.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "UpdaterLib.h"
#include "jobs/UpdaterTypeInfoHolder.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComCoClass.h"
#include "platform/atl/CComObjectRootEx.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComSingleThreadModel.h"
#include "platform/atl/FireEvent.h"
#include "platform/atl/IConnectionPointContainerImpl.h"
#include "platform/atl/IConnectionPointImpl.h"
#include "platform/atl/IDispatchImpl.h"
#include "resources/resource.h"

// COM error information from a string resource of the module, with the job class as its source:
// 0x80040000 + id (0x80040202 for "Invalid state").
HRESULT ReportJobError(const CLSID& clsid, UINT id);
// The HRESULT that ReportJobError gives for id, for a log line written before it is reported.
constexpr HRESULT JobErrorResult(UINT id)
{
    return static_cast<HRESULT>(0x80040000 + id);
}

// Fires the job events to the sinks connected to the job's connection point.
template <class T>
class CProxy_IWelkoUpdaterJobEvents
    : public ATL::IConnectionPointImpl<T, &DIID__IWelkoUpdaterJobEvents, ATL::CComDynamicUnkArray> {
public:
    HRESULT Fire_JobStateChange(EnumJobState value) { return Fire(1, static_cast<long>(value)); }
    HRESULT Fire_JobProgressChange(long value) { return Fire(2, value); }

private:
    HRESULT Fire(DISPID dispid, long value)
    {
        return ATL::FireToSinks(static_cast<T*>(this)->GetUnknown(), this->m_vec, dispid, value);
    }
};

template <class T, const CLSID* pclsid>
class CUpdaterJob : public ATL::CComCoClass<T, pclsid>,
                    public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                    public ATL::IDispatchImpl<IWelkoUpdaterJob, &IID_IWelkoUpdaterJob, &LIBID_UpdaterLib, 1,
                                              0, CUpdaterTypeInfoHolder>,
                    public ATL::IConnectionPointContainerImpl<T>,
                    public CProxy_IWelkoUpdaterJobEvents<T> {
public:
    // No ISupportErrorInfo: the updater offers the jobs' error information to its clients.
    BEGIN_COM_MAP(CUpdaterJob)
    COM_INTERFACE_ENTRY(IWelkoUpdaterJob)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(T)
    CONNECTION_POINT_ENTRY(DIID__IWelkoUpdaterJobEvents)
    END_CONNECTION_POINT_MAP()

    STDMETHOD(get_State)(EnumJobState* pValue) override
    {
        if (!pValue) return E_POINTER;
        *pValue = m_state;
        return S_OK;
    }
    // The property rule: an unchanged value fires nothing; any other value is stored, then fired.
    STDMETHOD(put_State)(EnumJobState value) override
    {
        if (value == m_state) return S_OK;
        m_state = value;
        return this->Fire_JobStateChange(value);
    }
    STDMETHOD(get_Progress)(LONG* pValue) override
    {
        if (!pValue) return E_POINTER;
        *pValue = m_progress;
        return S_OK;
    }
    STDMETHOD(put_Progress)(LONG value) override
    {
        if (value == m_progress) return S_OK;
        m_progress = value;
        return this->Fire_JobProgressChange(value);
    }

protected:
    HRESULT InvalidState() { return ReportJobError(*pclsid, IDS_INVALID_STATE); }

    // A new copy for the caller (null stays null).
    static HRESULT CopyOut(BSTR stored, BSTR* out)
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!stored) return S_OK;
        *out = ::SysAllocStringLen(stored, ::SysStringLen(stored));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Replaces the stored string with a copy of value; setting the stored pointer itself does
    // nothing.
    static HRESULT Store(ATL::CComBSTR& stored, BSTR value)
    {
        if (value == stored.m_str) return S_OK;
        BSTR copy = nullptr;
        if (value) {
            copy = ::SysAllocStringLen(value, ::SysStringLen(value));
            if (!copy) return E_OUTOFMEMORY;
        }
        stored.Attach(copy);
        return S_OK;
    }

    EnumJobState m_state = JobState_None;
    long m_progress = 0;
};
