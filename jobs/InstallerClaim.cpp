#include "jobs/InstallerClaim.h"

#include <utility>

#include "foundation/locking/ScopedLock.h"
#include "foundation/locking/ThreadLock.h"

namespace Jobs {

namespace {

// Claims are taken on the service's apartment thread and ended on installer workers.
struct InstallerPlace {
    Locking::ThreadLock lock;
    bool claimed = false;
    System::ScopedHandle installer;
};

InstallerPlace& Place()
{
    static InstallerPlace place;
    return place;
}

// Called with the lock held.
bool InstallerStillRuns(InstallerPlace& place)
{
    if (!place.installer) return false;
    if (::WaitForSingleObject(place.installer.Get(), 0) == WAIT_TIMEOUT) return true;
    place.installer.Close();
    return false;
}

}  // namespace

InstallerClaim::~InstallerClaim()
{
    End();
}

InstallerClaim::InstallerClaim(InstallerClaim&& other) noexcept : m_bHeld(std::exchange(other.m_bHeld, false))
{
}

InstallerClaim& InstallerClaim::operator=(InstallerClaim&& other) noexcept
{
    if (this != &other) {
        End();
        m_bHeld = std::exchange(other.m_bHeld, false);
    }
    return *this;
}

void InstallerClaim::KeepInstaller(System::ScopedHandle process)
{
    if (!m_bHeld) return;
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    place.installer = std::move(process);
    place.claimed = false;
    m_bHeld = false;
}

void InstallerClaim::End() noexcept
{
    if (!m_bHeld) return;
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    place.claimed = false;
    m_bHeld = false;
}

InstallerClaim ClaimInstaller()
{
    InstallerClaim claim;
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    if (place.claimed || InstallerStillRuns(place)) return claim;
    place.claimed = true;
    claim.m_bHeld = true;
    return claim;
}

bool IsInstallerBusy()
{
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    return place.claimed || InstallerStillRuns(place);
}

}  // namespace Jobs
