// The command line of welko-client. It is read in full before anything else happens, so that a
// typo or a request for help never starts the service.
#include <cwchar>
#include <cwctype>
#include <string>

#include "tools/client/ClientCommon.h"

namespace Client {

const wchar_t* UsageText()
{
    return L"usage: welko-client [state | status [--json] | download [--timeout SECONDS] | cancel |\n"
           L"                    install [--show-ui] | --help]\n"
           L"  state                the download's state as the service sees it (starts the service)\n"
           L"  status [--json]      what serves the updater class (service or plain local server, its\n"
           L"                       state and process id), the download record, and the BITS job as\n"
           L"                       BITS reports it; reads only, starts nothing; --json for scripts\n"
           L"  download             starts the download and follows it to its end: finished, error,\n"
           L"                       cancelled by someone else, or the service gone\n"
           L"    --timeout SECONDS  stop following after SECONDS (the download goes on in the service)\n"
           L"  cancel               cancels the download and forgets it\n"
           L"  install [--show-ui]  installs the finished download: the service checks the installer\n"
           L"                       and starts it on the console user's desktop, quietly, or with its\n"
           L"                       own progress window with --show-ui\n"
           L"  --help               this text\n"
           L"exit codes:\n"
           L"   0  done (install: the installer was started; download: finished)\n"
           L"   1  usage: unknown command, option or extra argument\n"
           L"   2  download: ended in error (the message says what BITS or the service reported)\n"
           L"   3  install: refused, the downloaded installer is older than the installed client\n"
           L"   4  install: the installer was not started (its signature was not accepted; the\n"
           L"      service's event log says why)\n"
           L"   5  install: nothing downloaded yet (run \"welko-client download\" first)\n"
           L"   6  the updater class is not registered (run \"WelkoUpdate.exe /Service\" as an\n"
           L"      administrator)\n"
           L"   7  the service could not be started or reached\n"
           L"   8  download: a download is already running\n"
           L"   9  cancel: there is no download to cancel\n"
           L"  10  download: cancelled by someone else while it ran\n"
           L"  11  download: the service went away while it ran\n"
           L"  12  download: --timeout passed before the download ended\n"
           L"  13  download: stopped following at Ctrl+C (the download goes on)\n"
           L"  14  any other failure (the message names it)\n";
}

namespace {

bool IsHelp(const wchar_t* argument)
{
    return wcscmp(argument, L"--help") == 0 || wcscmp(argument, L"-h") == 0 || wcscmp(argument, L"/?") == 0;
}

bool ParseSeconds(const wchar_t* text, DWORD* seconds)
{
    if (!*text) return false;
    unsigned long value = 0;
    for (const wchar_t* at = text; *at; ++at) {
        if (!iswdigit(*at)) return false;
        value = value * 10 + static_cast<unsigned long>(*at - L'0');
        // A day is more than any download needs to be followed; beyond it the tick arithmetic of
        // the wait would not hold.
        if (value > 86400) return false;
    }
    if (value == 0) return false;
    *seconds = static_cast<DWORD>(value);
    return true;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const wchar_t* const* argv)
{
    CommandLine command;
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            command.verb = Verb_Help;
            return command;
        }
    }
    if (argc < 2) return command;
    const std::wstring verb = argv[1];
    if (verb == L"state") {
        command.verb = Verb_State;
    } else if (verb == L"status") {
        command.verb = Verb_Status;
    } else if (verb == L"download") {
        command.verb = Verb_Download;
    } else if (verb == L"cancel") {
        command.verb = Verb_Cancel;
    } else if (verb == L"install") {
        command.verb = Verb_Install;
    } else {
        command.error = L"unknown command \"" + verb + L"\"";
        return command;
    }
    for (int i = 2; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (command.verb == Verb_Status && argument == L"--json" && !command.json) {
            command.json = true;
        } else if (command.verb == Verb_Install && argument == L"--show-ui" && !command.showUI) {
            command.showUI = true;
        } else if (command.verb == Verb_Download && argument == L"--timeout" && !command.timeoutSeconds) {
            if (i + 1 >= argc || !ParseSeconds(argv[i + 1], &command.timeoutSeconds)) {
                command.error = L"--timeout needs a number of seconds from 1 to 86400";
                return command;
            }
            ++i;
        } else {
            command.error = L"\"" + argument + L"\" is not an option of \"" + verb + L"\"";
            return command;
        }
    }
    return command;
}

}  // namespace Client
