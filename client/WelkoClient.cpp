// welko-client: a command-line client of the update service, for administrators and developers.
// It reads its whole command line first, then activates the updater class like any client (the
// service starts on demand) or, for status, only reads what the service manager, the registry
// and BITS show. The commands and exit codes are in UsageText (CommandLine.cpp).
#include <windows.h>

#include <cstdio>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"
#include "client/ClientCommon.h"

using namespace Client;

namespace {

const wchar_t* StateName(long state)
{
    switch (state) {
        case JobState_None:
            return L"none";
        case JobState_Running:
            return L"running";
        case JobState_Finished:
            return L"finished";
        case JobState_Error:
            return L"error";
        default:
            return L"unknown";
    }
}

int RunWithUpdater(const CommandLine& command)
{
    ATL::CComPtr<IWelkoUpdater> updater;
    const int activated = ActivateUpdater(&updater);
    if (activated != Exit_Ok) return activated;
    if (command.verb == Verb_State) {
        EnumJobState state = JobState_None;
        const HRESULT hr = updater->get_DownloadState(&state);
        if (FAILED(hr)) {
            Err(L"the download's state cannot be read: %ls.\n", DescribeFailure(hr).c_str());
            return IsServerGone(hr) ? Exit_ServiceUnavailable : Exit_Failed;
        }
        Out(L"download state: %ls\n", StateName(state));
        return Exit_Ok;
    }
    if (command.verb == Verb_Cancel) return RunCancel(updater);
    if (command.verb == Verb_Download) return RunDownload(updater, command);
    if (command.verb == Verb_Update) return RunUpdate(updater, command);
    InstallOptions options;
    options.showUI = command.showUI;
    if (command.timeoutSeconds) options.setupWaitMs = command.timeoutSeconds * 1000;
    return RunInstall(updater, options);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const CommandLine command = ParseCommandLine(argc, argv);
    if (command.verb == Verb_Help) {
        Out(L"%ls", command.helpVerb == Verb_Help ? UsageText() : VerbUsageText(command.helpVerb));
        return Exit_Ok;
    }
    if (!command.error.empty()) {
        // One line: the whole usage would bury the mistake.
        Err(L"%ls; see \"welko-client --help\".\n", command.error.c_str());
        return Exit_Usage;
    }
    if (command.verb == Verb_Version) {
        // The version resource is the one a file's properties and an inventory show.
        const std::wstring version = OwnFileVersion();
        Out(L"welko-client %ls\n", version.empty() ? L"(version resource unreadable)" : version.c_str());
        return Exit_Ok;
    }
    System::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
    if (FAILED(com.Result())) {
        Err(L"COM could not be initialised [0x%08lx].\n", static_cast<unsigned long>(com.Result()));
        return Exit_Failed;
    }
    if (command.verb == Verb_Status) return RunStatus(command);
    return RunWithUpdater(command);
}
