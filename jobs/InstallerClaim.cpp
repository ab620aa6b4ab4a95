#include "jobs/InstallerClaim.h"

#include <utility>

#include "foundation/locking/ScopedLock.h"
#include "foundation/locking/ThreadLock.h"
#include "jobs/InstallerLeftovers.h"

namespace Jobs {

namespace {

// A wait registered with the thread pool, unregistered without waiting for a callback that runs.
struct RegisteredWaitTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type wait) noexcept { ::UnregisterWaitEx(wait, nullptr); }
};
using ScopedRegisteredWait = System::ScopedHolder<RegisteredWaitTraits>;

// Claims are taken on the service's apartment thread and ended on installer workers; the end of a
// started installer is seen by a thread-pool wait, or by whoever asks first.
struct InstallerPlace {
    Locking::ThreadLock lock;
    bool claimed = false;
    System::ScopedHandle installer;
    // Declared after the process handle, so that it goes first: the wait is on that handle.
    ScopedRegisteredWait wait;
    // Which installer the wait is for: a late callback for an earlier one finds another number.
    ULONG_PTR generation = 0;
    // What the running installer leaves behind once it has ended.
    std::wstring file;
    std::wstring tempFolder;
};

// Never destroyed: a wait may still fire while the process ends; the system closes what it holds.
InstallerPlace& Place()
{
    static InstallerPlace* place = new InstallerPlace;
    return *place;
}

// The installer has ended: what it left goes, once. Called with the lock held.
void CleanUpEndedInstaller(InstallerPlace& place)
{
    place.wait.Close();
    place.installer.Close();
    std::wstring file, tempFolder;
    file.swap(place.file);
    tempFolder.swap(place.tempFolder);
    DiscardInstaller(file);
    RemoveInstallerTempFolder(tempFolder);
}

void CALLBACK InstallerEnded(void* context, BOOLEAN)
{
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    if (reinterpret_cast<ULONG_PTR>(context) != place.generation || !place.installer) return;
    CleanUpEndedInstaller(place);
}

// Called with the lock held.
bool InstallerStillRuns(InstallerPlace& place)
{
    if (!place.installer) return false;
    if (::WaitForSingleObject(place.installer.Get(), 0) == WAIT_TIMEOUT) return true;
    // Ended before its wait said so: nothing new may start before what it left has gone.
    CleanUpEndedInstaller(place);
    return false;
}

// Called with the lock held. Without a wait (the pool refused one), the next question about the
// installer cleans up after it, and the restart is the fallback.
void Keep(InstallerPlace& place, System::ScopedHandle process, const std::wstring& file,
          const std::wstring& tempFolder)
{
    // A claim is given only while no installer runs: one still here has ended, and goes first.
    InstallerStillRuns(place);
    place.wait.Close();
    place.installer = std::move(process);
    place.file = file;
    place.tempFolder = tempFolder;
    ++place.generation;
    if (!place.installer) return;
    HANDLE wait = nullptr;
    if (::RegisterWaitForSingleObject(&wait, place.installer.Get(), InstallerEnded,
                                      reinterpret_cast<void*>(place.generation), INFINITE,
                                      WT_EXECUTEONLYONCE))
        place.wait.Reset(wait);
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

void InstallerClaim::KeepInstaller(System::ScopedHandle process, const std::wstring& file,
                                   const std::wstring& tempFolder)
{
    if (!m_bHeld) return;
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    Keep(place, std::move(process), file, tempFolder);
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

void KeepRunningInstaller(System::ScopedHandle process, const std::wstring& file,
                          const std::wstring& tempFolder)
{
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    Keep(place, std::move(process), file, tempFolder);
}

bool IsInstallerBusy()
{
    InstallerPlace& place = Place();
    Locking::ScopedLock lock(place.lock);
    return place.claimed || InstallerStillRuns(place);
}

}  // namespace Jobs
