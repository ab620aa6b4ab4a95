// The one BITS manager that the download jobs of the process share, and the one place that
// replaces it once BITS has gone away.
//
// Activating a manager costs an activation of a local server (several milliseconds), and every
// construction of a download job asks BITS once, so the manager is made once and handed out from
// the Global Interface Table: each apartment gets a pointer it may use (the registering one its
// own, the others a proxy of the same object). When a call on a manager fails, the caller says so
// with the generation it was handed; the first such report drops the manager and the next Get
// makes a new one, so that callers which saw the same manager fail replace it only once, and a
// report about a manager already replaced leaves the new one alone.
//
// The manager is kept while at least one user (a download job object) lives: the last user's
// going releases it, on an apartment thread while COM is still up.
#pragma once

#include <windows.h>
#include <bits.h>

#include "foundation/locking/ThreadLock.h"
#include "platform/atl/CComPtr.h"

namespace Jobs {

class SharedBitsManager {
public:
    static SharedBitsManager& Instance();

    SharedBitsManager() = default;
    SharedBitsManager(const SharedBitsManager&) = delete;
    SharedBitsManager& operator=(const SharedBitsManager&) = delete;

    // A manager for the calling apartment, made when none is held, and the generation it belongs
    // to; or the failure of making it (nothing is held then, and the next Get tries again).
    HRESULT Get(ATL::CComPtr<IBackgroundCopyManager>& manager, unsigned* generation);
    // A call on the manager of that generation failed: the next Get makes a new one.
    void Replace(unsigned generation);

    void AddUser();
    void RemoveUser();

    // How many managers were made: the tests show with it what was shared.
    unsigned Made() const;

private:
    void Drop();

    mutable Locking::ThreadLock m_lock;
    DWORD m_dwCookie = 0;  // the manager's registration in the Global Interface Table
    unsigned m_generation = 0;
    unsigned m_made = 0;
    LONG m_users = 0;
};

// One download job object's use of the shared manager, for the object's life.
class SharedBitsManagerUse {
public:
    SharedBitsManagerUse() { SharedBitsManager::Instance().AddUser(); }
    ~SharedBitsManagerUse() { SharedBitsManager::Instance().RemoveUser(); }
    SharedBitsManagerUse(const SharedBitsManagerUse&) = delete;
    SharedBitsManagerUse& operator=(const SharedBitsManagerUse&) = delete;
};

// Runs ask with the shared manager; when it fails, the manager is replaced and ask runs once more
// with the new one. Only for questions that may be asked twice (they change nothing in BITS).
template <class Ask>
HRESULT AskBits(Ask ask)
{
    SharedBitsManager& shared = SharedBitsManager::Instance();
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ATL::CComPtr<IBackgroundCopyManager> manager;
        unsigned generation = 0;
        hr = shared.Get(manager, &generation);
        if (FAILED(hr)) return hr;
        hr = ask(manager.p);
        if (SUCCEEDED(hr)) return hr;
        shared.Replace(generation);
    }
    return hr;
}

// How the download jobs make a BITS manager: CreateBitsManager unless a test has put in another
// (Wine's BITS host cannot be made to refuse an activation on demand).
using BitsManagerFactory = HRESULT (*)(IBackgroundCopyManager** manager);
BitsManagerFactory& BitsManagerFactorySeam();

}  // namespace Jobs
