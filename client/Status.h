// welko-client status in three pieces: the facts, read from the service manager, the registry, BITS,
// the Task Scheduler and (for a 404) the release index; their JSON for scripts (schema 2, in
// docs/admin.md); their text for a person. The renderers read nothing, so that the schema can be
// tested against a table of situations.
#pragma once

#include <windows.h>

#include <string>

#include "platform/system/UpdateBaseUrlSetting.h"
#include "client/ClientCommon.h"
#include "client/ReleaseIndex.h"

namespace Client {

struct ServerFacts {
    enum Kind { Kind_None, Kind_Service, Kind_LocalServer } kind = Kind_None;
    std::wstring path;   // the service's binary path or the class's LocalServer32
    std::wstring state;  // "running", "stopped", ... or empty when it cannot be asked
    DWORD processId = 0;
    DWORD exitCode = 0;    // the service's exit code: a Win32 error or an HRESULT
    DWORD queryError = 0;  // why the service manager could not be asked
    bool classRegistered = false;
    std::wstring version;  // the executable's file version, or empty
};

struct RecordFacts {
    bool present = false;
    std::wstring jobId;
    std::wstring file;
    DWORD error = 0;
};

// The scheduled check as the Task Scheduler shows it.
struct TaskFacts {
    HRESULT read = E_FAIL;  // S_OK: the scheduler answered (present or not)
    bool present = false;
    bool enabled = false;
    std::wstring state;    // "ready", "running", "disabled", "queued", "unknown"
    std::wstring nextRun;  // local time "YYYY-MM-DDTHH:MM:SS", or empty when none or not told
    std::wstring lastRun;
    HRESULT nextRunRead = E_FAIL;  // what the scheduler answered for the next run
    bool lastResultRead = false;
    DWORD lastResult = 0;
};

struct StatusFacts {
    std::wstring clientVersion;     // this program's file version
    std::wstring installedPath;     // WelkoPath
    std::wstring installedVersion;  // its file version
    ServerFacts server;
    System::UpdateBaseUrlSetting baseUrl;
    RecordFacts record;
    bool recorded = false;  // a job id other than the null GUID is recorded
    BitsJobFacts job;
    bool indexChecked = false;  // the job ended with 404 and the release index was asked
    IndexFetch index;
    LastInstall lastInstall;
    LastSetup lastSetup;
    TaskFacts task;
};

extern const wchar_t kScheduledTaskPath[];

StatusFacts ReadStatusFacts();
TaskFacts ReadScheduledTask();

// The download's state as the service derives it from its record and BITS, with "upToDate" where
// the job's 404 is confirmed by the release index: none, running, finished, error, upToDate or
// unknown (BITS cannot be asked).
std::wstring DownloadStateOf(const StatusFacts& facts);
// For an error: "notPublished", "notReleaseTree", "indexUnreachable", "beforeBitsJob", "transfer";
// empty otherwise.
std::wstring DownloadCauseOf(const StatusFacts& facts);

std::wstring RenderStatusJson(const StatusFacts& facts);
struct StatusText {
    std::wstring out;  // for stdout
    std::wstring err;  // for stderr
};
StatusText RenderStatusText(const StatusFacts& facts);
int StatusExitCode(const StatusFacts& facts);

}  // namespace Client
