#include "jobs/BitsManager.h"

#include "foundation/locking/ScopedLock.h"
#include "jobs/BitsQueries.h"
#include "platform/system/HResult.h"

namespace Jobs {

namespace {

// The process's table itself rather than the module's: tools that ask BITS the way the jobs do run
// without a module object.
HRESULT GlobalInterfaceTable(ATL::CComPtr<IGlobalInterfaceTable>& git)
{
    return ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git));
}

}  // namespace

BitsManagerFactory& BitsManagerFactorySeam()
{
    static BitsManagerFactory factory = CreateBitsManager;
    return factory;
}

SharedBitsManager& SharedBitsManager::Instance()
{
    static SharedBitsManager shared;
    return shared;
}

HRESULT SharedBitsManager::Get(ATL::CComPtr<IBackgroundCopyManager>& manager, unsigned* generation)
{
    manager.Release();
    ATL::CComPtr<IGlobalInterfaceTable> git;
    RETURN_IF_FAILED(GlobalInterfaceTable(git));
    Locking::ScopedLock lock(m_lock);
    if (m_dwCookie != 0) {
        if (SUCCEEDED(git->GetInterfaceFromGlobal(m_dwCookie, IID_IBackgroundCopyManager,
                                                  reinterpret_cast<void**>(&manager)))) {
            *generation = m_generation;
            return S_OK;
        }
        // Fetching a manager into another apartment asks its BITS host: a host that has gone fails
        // it, and the manager is of no use to anyone any more.
        manager.Release();
        Drop();
    }
    ATL::CComPtr<IBackgroundCopyManager> made;
    RETURN_IF_FAILED(BitsManagerFactorySeam()(&made));
    ++m_made;
    // An activation from a single-threaded apartment may deliver incoming calls while it waits,
    // and one of them may have made a manager meanwhile: this one is then let go.
    if (m_dwCookie != 0) return Get(manager, generation);
    RETURN_IF_FAILED(git->RegisterInterfaceInGlobal(made, IID_IBackgroundCopyManager, &m_dwCookie));
    ++m_generation;
    // Handed out directly: this apartment would get the same pointer from the table.
    *generation = m_generation;
    manager = made;
    return S_OK;
}

void SharedBitsManager::Replace(unsigned generation)
{
    Locking::ScopedLock lock(m_lock);
    if (generation == m_generation) Drop();
}

void SharedBitsManager::AddUser()
{
    Locking::ScopedLock lock(m_lock);
    ++m_users;
}

void SharedBitsManager::RemoveUser()
{
    Locking::ScopedLock lock(m_lock);
    if (--m_users == 0) Drop();
}

unsigned SharedBitsManager::Made() const
{
    Locking::ScopedLock lock(m_lock);
    return m_made;
}

void SharedBitsManager::Drop()
{
    if (m_dwCookie == 0) return;
    const DWORD cookie = m_dwCookie;
    m_dwCookie = 0;
    // A later generation: a Replace that arrives about the dropped one leaves the next alone.
    ++m_generation;
    ATL::CComPtr<IGlobalInterfaceTable> git;
    if (SUCCEEDED(GlobalInterfaceTable(git))) git->RevokeInterfaceFromGlobal(cookie);
}

}  // namespace Jobs
