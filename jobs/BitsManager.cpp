#include "jobs/BitsManager.h"

#include "foundation/locking/ScopedLock.h"
#include "jobs/BitsQueries.h"
#include "platform/atl/CComGITPtr.h"
#include "platform/system/HResult.h"

namespace Jobs {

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
    Locking::ScopedLock lock(m_lock);
    if (m_dwCookie == 0) {
        ATL::CComPtr<IBackgroundCopyManager> made;
        RETURN_IF_FAILED(BitsManagerFactorySeam()(&made));
        ++m_made;
        ATL::CComGITPtr<IBackgroundCopyManager> registration;
        RETURN_IF_FAILED(registration.Attach(made));
        m_dwCookie = registration.Detach();
        ++m_generation;
        // Handed out directly: this apartment would get the same pointer from the table.
        *generation = m_generation;
        manager = made;
        return S_OK;
    }
    ATL::CComGITPtr<IBackgroundCopyManager> registration(m_dwCookie);
    const HRESULT hr = registration.CopyTo(&manager);
    registration.Detach();
    if (FAILED(hr)) {
        // A registration that cannot be fetched (its apartment gone) is of no use to anyone.
        Drop();
        return hr;
    }
    *generation = m_generation;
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
    ATL::CComGITPtr<IBackgroundCopyManager> registration(m_dwCookie);
    m_dwCookie = 0;
    // A later generation: a Replace that arrives about the dropped one leaves the next alone.
    ++m_generation;
}

}  // namespace Jobs
