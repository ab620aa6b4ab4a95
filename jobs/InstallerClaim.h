// One installer at a time on the machine. Two setups of the same product running at once can
// leave a broken installation, so an install request claims the one place for an installer before
// it takes the finished download, and the claim passes with the request to the installer job's
// worker. When the worker starts an installer, the process handle stays here until that process
// has ended; until then every new claim is refused, and then its file and temporary folder are
// removed. Nothing ever waits for the installer on a thread of the service: the setup may be the
// very program that stops this service to replace it.
#pragma once

#include <windows.h>

#include <string>

#include "platform/system/ScopedHolder.h"

namespace Jobs {

class InstallerClaim {
public:
    // Holds nothing.
    InstallerClaim() noexcept = default;
    // A claim that started nothing ends with its holder.
    ~InstallerClaim();
    InstallerClaim(InstallerClaim&& other) noexcept;
    InstallerClaim& operator=(InstallerClaim&& other) noexcept;
    InstallerClaim(const InstallerClaim&) = delete;
    InstallerClaim& operator=(const InstallerClaim&) = delete;

    bool Held() const noexcept { return m_bHeld; }
    // The installer started under this claim: its handle is kept until the process ends, and the
    // claim is over (Held() turns false). Once the process has ended, file and tempFolder (either
    // may be empty) are removed as DiscardInstaller and RemoveInstallerTempFolder remove them.
    void KeepInstaller(System::ScopedHandle process, const std::wstring& file = std::wstring(),
                       const std::wstring& tempFolder = std::wstring());

private:
    friend InstallerClaim ClaimInstaller();
    void End() noexcept;

    bool m_bHeld = false;
};

// A held claim when no installer that this process started is still running and no other
// request holds the claim; otherwise one that holds nothing.
InstallerClaim ClaimInstaller();

// An installer that an earlier process of the service started and that still runs (found at the
// start from the record of the last attempt): kept as KeepInstaller keeps one, without a claim.
void KeepRunningInstaller(System::ScopedHandle process, const std::wstring& file,
                          const std::wstring& tempFolder);

// True while a claim is held or an installer this process (or, kept above, an earlier one)
// started is still running.
bool IsInstallerBusy();

}  // namespace Jobs
