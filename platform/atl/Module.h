// The module classes of our ATL stand-in: CAtlModule (the lock count and the process-wide type
// library identifier), CAtlExeModuleT (the fields of an executable COM server's lifetime) and
// CAtlServiceModuleT (the fields of a service). The behaviour that the service specifies for
// itself lives in its own module class; these bases hold the state and the generic pieces.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "platform/atl/Registrar.h"
#include "platform/system/ScopedHolder.h"

namespace ATL {

class CAtlModule {
public:
    CAtlModule() noexcept;
    virtual ~CAtlModule();
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    virtual LONG Lock() { return ::InterlockedIncrement(&m_nLockCnt); }
    virtual LONG Unlock() { return ::InterlockedDecrement(&m_nLockCnt); }
    virtual LONG GetLockCount() { return m_nLockCnt; }
    // The process's Global Interface Table; the caller releases it.
    virtual HRESULT GetGITPtr(IGlobalInterfaceTable** ppGIT);
    virtual HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) = 0;

    // True when the module's own critical section could not be created at static construction.
    bool InitFailed() const noexcept { return m_bInitFailed; }

    // The type library that IDispatch implementations load their type information from.
    static GUID m_libid;

    LONG m_nLockCnt = 0;

protected:
    CRITICAL_SECTION m_csStaticData;
    bool m_bInitFailed = false;
};

// The module of the process, set by its constructor: objects take its lock, the class factory's
// LockServer changes it, and CComGITPtr asks it for the Global Interface Table.
extern CAtlModule* _pAtlModule;

template <class T>
class CAtlExeModuleT : public CAtlModule {
public:
    DWORD m_dwMainThreadID = ::GetCurrentThreadId();
    System::ScopedHandle m_hEventShutdown;
    DWORD m_dwTimeOut = 5000;
    DWORD m_dwPause = 1000;
    bool m_bDelayShutdown = true;
    bool m_bActivity = false;
    bool m_bComInitialized = false;
};

template <class T, UINT nServiceNameID>
class CAtlServiceModuleT : public CAtlExeModuleT<T> {
public:
    CAtlServiceModuleT() noexcept
    {
        m_szServiceName[0] = L'\0';
        ::LoadStringW(::GetModuleHandleW(nullptr), nServiceNameID, m_szServiceName,
                      ARRAYSIZE(m_szServiceName));
        m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        m_status.dwCurrentState = SERVICE_STOPPED;
        m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        m_status.dwWin32ExitCode = 0;
        m_status.dwServiceSpecificExitCode = 0;
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
    }

    wchar_t m_szServiceName[256];
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    SERVICE_STATUS m_status = {};
    BOOL m_bService = TRUE;
    DWORD dwThreadID = 0;
};

}  // namespace ATL
