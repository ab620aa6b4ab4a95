// The command line of welko-client. It is read in full before anything else happens, so that a
// typo or a request for help never starts the service.
#include <cwchar>
#include <cwctype>
#include <string>

#include "client/ClientCommon.h"

namespace Client {

namespace {

struct VerbInfo {
    const wchar_t* name;
    Verb verb;
    const wchar_t* help;  // the verb's own usage and what it does
};

const VerbInfo kVerbs[] = {
    {L"state", Verb_State,
     L"usage: welko-client state\n"
     L"  The download's state as the service sees it: none, running, finished or error. Activates\n"
     L"  the updater class, so the service starts on demand.\n"},
    {L"status", Verb_Status,
     L"usage: welko-client status [--json]\n"
     L"  What serves the updater class (the service or a plain local server, its state, process id\n"
     L"  and version), the download record, the BITS job as BITS reports it and the last install's\n"
     L"  outcome. Reads only: starts nothing and keeps nothing from stopping.\n"
     L"  --json  one object for scripts and monitoring (its keys are in docs/admin.md)\n"},
    {L"download", Verb_Download,
     L"usage: welko-client download [--timeout SECONDS]\n"
     L"  Starts the download and follows it to its end, or follows the one that already runs: finished,\n"
     L"  up to date (the server's release index confirms it), error, cancelled by someone else, or the\n"
     L"  service gone. An answer an earlier check left held (an error, up to date) is cleared, said in\n"
     L"  one line, and the check starts afresh; a finished download waits for \"install\".\n"
     L"  --timeout SECONDS  stop following after SECONDS, 1 to 86400 (the download goes on)\n"},
    {L"update", Verb_Update,
     L"usage: welko-client update [--timeout SECONDS]\n"
     L"  What a schedule runs: checks (clearing an answer an earlier check left held), downloads,\n"
     L"  installs, and waits for the setup's recorded outcome. A finished download that is not older\n"
     L"  than the installed client is installed, not downloaded again. The exit code says what\n"
     L"  happened (\"welko-client --help\" lists them).\n"
     L"  --timeout SECONDS  bound of the download's follow and of the wait for the setup, 1 to 86400\n"
     L"                     (default: an hour and ten minutes)\n"},
    {L"cancel", Verb_Cancel,
     L"usage: welko-client cancel\n"
     L"  Cancels the download and forgets it (the service's record and the BITS job).\n"},
    {L"install", Verb_Install,
     L"usage: welko-client install [--show-ui] [--timeout SECONDS]\n"
     L"  Installs the finished download: the service checks its version and signature and starts it\n"
     L"  on the console user's desktop; the client says what the service reports of that start, then\n"
     L"  waits for the setup's recorded outcome (LastSetup): installed, or failed or rolled back with\n"
     L"  its exit code and log, and whether it replaced the service (a setup of the client stops the\n"
     L"  service to replace its files; that is no failure).\n"
     L"  --show-ui  the installer shows its progress window (/SILENT) instead of nothing (/QUIET)\n"
     L"  --timeout SECONDS  bound of the wait for the setup, 1 to 86400 (default 600)\n"},
};

bool IsHelp(const std::wstring& argument)
{
    return argument == L"--help" || argument == L"-h" || argument == L"/?";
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

CommandLine Refuse(CommandLine command, const std::wstring& why)
{
    command.error = why;
    return command;
}

}  // namespace

const wchar_t* UsageText()
{
    return L"usage: welko-client [state | status [--json] | download [--timeout SECONDS] | cancel |\n"
           L"                    install [--show-ui] [--timeout SECONDS] | update [--timeout SECONDS] |\n"
           L"                    --version | --help]\n"
           L"  state                the download's state as the service sees it (starts the service)\n"
           L"  status [--json]      what serves the updater class (service or plain local server, its\n"
           L"                       state, process id and version), the installed client, UpdateBaseUrl,\n"
           L"                       the download record, the BITS job, the last install and setup, the\n"
           L"                       scheduled check; reads only, starts nothing\n"
           L"  download             starts the download, or follows the one that runs, to its end\n"
           L"    --timeout SECONDS  stop following after SECONDS (the download goes on in the service)\n"
           L"  cancel               cancels the download and forgets it\n"
           L"  install [--show-ui]  installs the finished download: the service checks the installer\n"
           L"                       and starts it on the console user's desktop, quietly, or with its\n"
           L"                       own progress window with --show-ui; waits for the setup's outcome\n"
           L"  update               check, download, install and wait for the outcome (for a schedule)\n"
           L"  --version            the client's version\n"
           L"  --help               this text; \"welko-client VERB --help\" for one command\n"
           L"exit codes:\n"
           L"   0  done (install, update: the setup ran and recorded success, or recorded nothing and\n"
           L"      ended with 0; download: finished)\n"
           L"   1  usage: unknown command, option or extra argument\n"
           L"   2  download: ended in error (the message says what BITS or the service reported)\n"
           L"   3  install, update: refused, the downloaded installer is older than the installed client\n"
           L"   4  install: the installer was not started (the message says what the service reported)\n"
           L"   5  install: nothing downloaded yet (run \"welko-client download\" first)\n"
           L"   6  the updater class is not registered (run \"WelkoUpdate.exe /Service\" as an\n"
           L"      administrator)\n"
           L"   7  the service could not be started or reached\n"
           L"   8  download: a finished download waits for \"install\"; nothing was started\n"
           L"   9  cancel: there is no download to cancel\n"
           L"  10  download, update: cancelled by someone else while it ran\n"
           L"  11  download, update: the service went away while it ran\n"
           L"  12  --timeout (or the verb's own bound) passed before the download or the setup ended\n"
           L"  13  download, update: stopped following at Ctrl+C (the download goes on)\n"
           L"  14  any other failure (the message names it)\n"
           L"  15  download, update: up to date: the server's release index confirms that the installed\n"
           L"      version is the newest (the update address answered HTTP 404)\n"
           L"  16  download, update: nothing published for this machine's version: the index names a newer\n"
           L"      version, but the update address of this version answers 404 (look at this machine)\n"
           L"  17  download, update: the server is not a release tree (no release index at the base):\n"
           L"      check UpdateBaseUrl\n"
           L"  18  update: retry later: the server or the network failed (connection, TLS, 5xx, a file\n"
           L"      that is not a setup program); the next check starts afresh\n"
           L"  19  install, update: another update is in progress (an installer the service started, or a\n"
           L"      setup that said so)\n"
           L"  20  install, update: the setup failed or rolled back (the message names its exit code and\n"
           L"      log)\n"
           L"  21  download, update: UpdateBaseUrl is set but refused and the check failed (the message\n"
           L"      says why, and which base was in effect)\n";
}

const wchar_t* VerbUsageText(Verb verb)
{
    for (const VerbInfo& info : kVerbs)
        if (info.verb == verb) return info.help;
    return UsageText();
}

CommandLine ParseCommandLine(int argc, const wchar_t* const* argv)
{
    CommandLine command;
    if (argc < 2) return command;
    const std::wstring first = argv[1];
    const VerbInfo* verb = nullptr;
    for (const VerbInfo& info : kVerbs)
        if (first == info.name) verb = &info;
    if (!verb) {
        for (int i = 1; i < argc; ++i) {
            if (IsHelp(argv[i])) {
                command.verb = Verb_Help;
                return command;
            }
        }
        if (first == L"--version") {
            if (argc > 2) return Refuse(command, L"\"--version\" takes nothing after it");
            command.verb = Verb_Version;
            return command;
        }
        return Refuse(command, L"unknown command \"" + first + L"\"");
    }
    command.verb = verb->verb;
    for (int i = 2; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            command.helpVerb = command.verb;
            command.verb = Verb_Help;
            command.error.clear();
            return command;
        }
    }
    bool timeoutSeen = false;
    for (int i = 2; i < argc; ++i) {
        const std::wstring argument = argv[i];
        bool* seen = nullptr;
        if (command.verb == Verb_Status && argument == L"--json") seen = &command.json;
        if (command.verb == Verb_Install && argument == L"--show-ui") seen = &command.showUI;
        if ((command.verb == Verb_Download || command.verb == Verb_Install || command.verb == Verb_Update) &&
            argument == L"--timeout")
            seen = &timeoutSeen;
        if (!seen) return Refuse(command, L"\"" + argument + L"\" is not an option of \"" + first + L"\"");
        if (*seen) return Refuse(command, L"\"" + argument + L"\" is given twice");
        *seen = true;
        if (seen == &timeoutSeen) {
            if (i + 1 >= argc || !ParseSeconds(argv[i + 1], &command.timeoutSeconds))
                return Refuse(command, L"--timeout needs a number of seconds from 1 to 86400");
            ++i;
        }
    }
    return command;
}

}  // namespace Client
