// What the commands of welko-client share: the exit codes, the parsed command line, the output
// helpers and the readers of what the service leaves in the registry.
#pragma once

#include <windows.h>

#include <string>

#include "resources/SettingsContract.h"

struct IWelkoUpdater;

namespace Client {

// Small and fixed, so that a script can switch on them: an HRESULT does not fit an exit code
// everywhere (Wine keeps its low 8 bits) and means nothing to an administrator.
enum ExitCode {
    Exit_Ok = 0,
    Exit_Usage = 1,
    Exit_DownloadError = 2,
    Exit_OlderThanInstalled = 3,
    Exit_NotStarted = 4,
    Exit_NothingDownloaded = 5,
    Exit_NotRegistered = 6,
    Exit_ServiceUnavailable = 7,
    Exit_Held = 8,
    Exit_NothingToCancel = 9,
    Exit_CancelledElsewhere = 10,
    Exit_ServiceGone = 11,
    Exit_TimedOut = 12,
    Exit_Interrupted = 13,
    Exit_Failed = 14,
    Exit_UpToDate = 15,
    Exit_NotPublished = 16,
    Exit_NotReleaseTree = 17,
    Exit_RetryLater = 18,
    Exit_InProgress = 19,
    Exit_SetupFailed = 20,
    Exit_BaseUrlRejected = 21,
};

enum Verb {
    Verb_State,
    Verb_Status,
    Verb_Download,
    Verb_Cancel,
    Verb_Install,
    Verb_Update,
    Verb_Help,
    Verb_Version
};

struct CommandLine {
    Verb verb = Verb_State;
    bool json = false;          // status --json
    bool showUI = false;        // install --show-ui
    DWORD timeoutSeconds = 0;   // download, install, update --timeout; 0: the verb's own bound
    Verb helpVerb = Verb_Help;  // Verb_Help: the help of that verb; Verb_Help itself: of all
    std::wstring error;         // why the command line was refused; empty when it was accepted
};

// Reads the arguments after the program name; touches nothing else.
CommandLine ParseCommandLine(int argc, const wchar_t* const* argv);
// The usage text with the exit codes.
const wchar_t* UsageText();
// One verb's usage.
const wchar_t* VerbUsageText(Verb verb);

// Results go to stdout, messages for a person to stderr.
void Out(const wchar_t* format, ...);
void Err(const wchar_t* format, ...);

// The updater's failure in words: its COM error description when the service set one, else the
// system's text for the code, with the code itself.
std::wstring DescribeFailure(HRESULT hr);
// True for the codes with which COM reports that the server process has gone.
bool IsServerGone(HRESULT hr);

// Activates the updater class; on failure prints why with a next step and returns the exit code.
int ActivateUpdater(IWelkoUpdater** updater);

// What the service keeps in HKLM\Software\Welko\Updater (the 32-bit view, which this 32-bit
// program reads like the service).
using Settings::kSettingsKey;
// A REG_SZ value of up to MAX_PATH characters under root; empty, and *found false, when it cannot
// be read.
std::wstring ReadRegistryString(HKEY root, const wchar_t* key, const wchar_t* name, bool* found = nullptr);
std::wstring ReadMachineString(const wchar_t* key, const wchar_t* name, bool* found = nullptr);
bool ReadMachineDword(const wchar_t* key, const wchar_t* name, DWORD* value);

// The BITS job as BITS reports it.
struct BitsJobFacts {
    HRESULT lookup = E_FAIL;  // S_OK: found; otherwise why it could not be read
    DWORD state = 0;          // BG_JOB_STATE
    ULONGLONG bytesTransferred = 0;
    ULONGLONG bytesTotal = 0;  // ~0: not known yet
    std::wstring displayName;
    std::wstring url;
    std::wstring localFile;
    // The job's one file as BITS reports it: some BITS leave the job's total unknown while the
    // file's is known, as the service reads it.
    bool fileProgressRead = false;
    ULONGLONG fileBytesTransferred = 0;
    ULONGLONG fileBytesTotal = ~0ull;
    FILETIME created = {};
    FILETIME modified = {};
    FILETIME transferCompleted = {};  // zero until the transfer completed
    HRESULT errorCode = S_OK;         // the job's error, when BITS holds one
    DWORD errorContext = 0;
    std::wstring errorText;  // BITS's description, or ours where BITS gives none
    // The total when it is known: the file's, else the job's; ~0 when neither is.
    ULONGLONG Total() const;
    ULONGLONG Transferred() const { return fileProgressRead ? fileBytesTransferred : bytesTransferred; }
    // The file's size: BITS may leave the total unknown even once the job is transferred.
    ULONGLONG Size() const { return Total() != ~0ull && Total() ? Total() : Transferred(); }
    // The server answered HTTP 404 for the address: it publishes no newer version for the
    // installed one.
    bool NothingPublished() const { return errorCode == static_cast<HRESULT>(0x80190194); }
};
BitsJobFacts ReadBitsJob(const GUID& id);
const wchar_t* BitsStateName(DWORD state);
const wchar_t* BitsErrorContextName(DWORD context);
// The recorded BITS job id; false when none is recorded.
bool ReadRecordedJobId(GUID* id);
// Why BITS could not show the job, in words, with what to do.
std::wstring BitsLookupFailure(HRESULT hr);
// True for the codes with which COM says that BITS itself does not answer.
bool IsBitsUnavailable(HRESULT hr);
// The progress follower writes a line to a redirected output for each change of the percentage or
// of BITS's state (a job that waits at 0 % and goes from queued to connecting says so).
bool ProgressLineChanged(long percent, const std::wstring& state, long lastPercent,
                         const std::wstring& lastState);

// The file version of path as "a.b.c.d"; empty when the file or its version resource cannot be
// read. The one reader of a file's version in the client.
std::wstring FileVersionOf(const std::wstring& path);
// This program's own file version, from its version resource.
std::wstring OwnFileVersion();
// "a.b.c.d" into its four parts; false for anything else.
bool ParseVersion(const std::wstring& text, unsigned parts[4]);
// Negative, zero or positive as a is older, equal or newer than b (both parseable).
int CompareVersions(const unsigned a[4], const unsigned b[4]);
// The installed client's path (WelkoPath) and its file version; both empty when unknown.
std::wstring InstalledClientPath();

// The installed version as the update address carries it (/ui/0/<version>/...), or empty.
std::wstring VersionInUpdateUrl(const std::wstring& url);
// What a direct connection attempt to the URL's host and port finds, in words (at most about 3 s);
// empty when the URL is not http:// or https://.
std::wstring ProbeUpdateAddress(const std::wstring& url);
// "0x%08lx".
std::wstring Hex(DWORD value);
// A UTC time as "YYYY-MM-DDTHH:MM:SSZ"; empty for a zero time.
std::wstring UtcText(const FILETIME& time);

// The service's record of its last installer launch, under HKLM\Software\Welko\Updater\LastInstall.
using Settings::kLastInstallKey;
struct LastInstall {
    bool present = false;  // false: no install was attempted yet (or its record is not complete)
    std::wstring time;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::wstring file;
    std::wstring version;
    DWORD result = 0;  // an HRESULT; S_OK: the installer was started
    DWORD processId = 0;
    bool operator==(const LastInstall& other) const
    {
        return present == other.present && time == other.time && file == other.file &&
               version == other.version && result == other.result && processId == other.processId;
    }
};
LastInstall ReadLastInstall();
// A failure code in words: the service's own codes by name, else the system's text.
std::wstring ErrorText(DWORD code);

// The setup's own record of its last run, under HKLM\Software\Welko\Updater\LastSetup; complete
// once its ProcessId is there (written last).
using Settings::kLastSetupKey;
struct LastSetup {
    bool present = false;
    std::wstring action;
    std::wstring fromVersion;
    std::wstring toVersion;
    DWORD exitCode = 0;
    bool exitCodeRead = false;
    std::wstring result;
    std::wstring step;
    std::wstring time;
    std::wstring logPath;
    DWORD processId = 0;
};
LastSetup ReadLastSetup();
// The exit code of install and update for a setup's recorded result: 0 for "installed" (and the
// other results that leave the machine as wanted), 19 for "busy", 20 for the failures.
int SetupResultExitCode(const std::wstring& result);
// The machine-wide setup log, where a setup writes unless told otherwise.
std::wstring DefaultSetupLogPath();

int RunStatus(const CommandLine& command);
int RunDownload(IWelkoUpdater* updater, const CommandLine& command);
// The check that download and update share: clears an answer an earlier check left held, starts
// the download or follows the one that runs, bounded by timeoutSeconds (0: none), and says how it
// ended. *finished is true when a finished download waits to be installed; the code is the exit code
// (forUpdate: the update verb's codes for the failures).
int CheckForUpdate(IWelkoUpdater* updater, DWORD timeoutSeconds, bool forUpdate, bool* finished);
// A line that names a refused UpdateBaseUrl (why, and the base in effect) for a failure message;
// empty when the setting is missing or accepted.
std::wstring BaseUrlNote();

// How install and update wait: for the service's record of the launch, then for the setup's own.
struct InstallOptions {
    bool showUI = false;
    DWORD recordWaitMs = 30000;  // for the service's LastInstall record of this request
    DWORD setupWaitMs = 600000;  // for the setup to end and record its outcome
    bool afterCheck = false;     // update: the file comes from the check just made
};
int RunInstall(IWelkoUpdater* updater, const InstallOptions& options);
// code, or 21 when UpdateBaseUrl is refused: the failure may follow from the base in effect.
int FailureCodeAfterCheck(int code);
int RunCancel(IWelkoUpdater* updater);
int RunUpdate(IWelkoUpdater* updater, const CommandLine& command);

}  // namespace Client
