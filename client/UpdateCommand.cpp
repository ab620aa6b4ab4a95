// welko-client update: the one verb a schedule runs. Checks (clearing an answer an earlier check
// left held), downloads, installs, and waits, bounded, for the setup's own outcome; its exit code
// alone tells a script whether to do nothing, retry later or look at this machine.
#include <windows.h>

#include "ServiceLib.h"
#include "client/ClientCommon.h"

namespace Client {

namespace {

// A download is followed for up to an hour by default: over a slow line the setup's few megabytes
// may take that long, and a scheduled run must end by itself before the next day's.
constexpr DWORD kDefaultFollowSeconds = 3600;
constexpr DWORD kSetupWaitMs = 600000;

}  // namespace

int RunUpdate(IWelkoUpdater* updater, const CommandLine& command)
{
    const DWORD followSeconds = command.timeoutSeconds ? command.timeoutSeconds : kDefaultFollowSeconds;
    // A finished download that the service refuses as older than the installed client is dropped
    // by that refusal: one more check fetches what the server offers now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool finished = false;
        const int checked = CheckForUpdate(updater, followSeconds, true, &finished);
        if (!finished) return checked;
        InstallOptions options;
        options.afterCheck = true;
        options.setupWaitMs = command.timeoutSeconds ? command.timeoutSeconds * 1000 : kSetupWaitMs;
        const int installed = RunInstall(updater, options);
        if (installed == Exit_OlderThanInstalled && attempt == 0) {
            Out(L"the finished download was older than the installed client; checking afresh\n");
            continue;
        }
        if (installed == Exit_Ok) Out(L"updated\n");
        return installed;
    }
    return Exit_OlderThanInstalled;
}

}  // namespace Client
