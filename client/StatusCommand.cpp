// welko-client status: what an administrator would gather from the service manager, the registry,
// BITS and the Task Scheduler, in one place. It only reads: it never activates the class, so it
// neither starts the service nor keeps it from stopping.
#include <windows.h>
#include <bits.h>
#include <taskschd.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwctype>
#include <string>

#include "ServiceLib.h"

#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"
#include "resources/Identifiers.h"
#include "client/Status.h"

namespace Client {

const wchar_t kScheduledTaskPath[] = L"\\WelkoUpdateCheck";

namespace {

constexpr HRESULT kBitsJobNotFound = static_cast<HRESULT>(0x80200001);  // BG_E_NOT_FOUND
const wchar_t kClassKey[] = L"CLSID\\{515502E2-D581-40D4-ADF4-99486EF9B192}";

const wchar_t* ServiceStateName(DWORD state)
{
    switch (state) {
        case SERVICE_STOPPED:
            return L"stopped";
        case SERVICE_START_PENDING:
            return L"start pending";
        case SERVICE_STOP_PENDING:
            return L"stop pending";
        case SERVICE_RUNNING:
            return L"running";
        case SERVICE_CONTINUE_PENDING:
            return L"continue pending";
        case SERVICE_PAUSE_PENDING:
            return L"pause pending";
        case SERVICE_PAUSED:
            return L"paused";
        default:
            return L"unknown";
    }
}

std::wstring FileNameOf(std::wstring path)
{
    if (!path.empty() && path.front() == L'"') path = path.substr(1, path.find(L'"', 1) - 1);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring UnquotedPath(std::wstring path)
{
    if (!path.empty() && path.front() == L'"') path = path.substr(1, path.find(L'"', 1) - 1);
    return path;
}

// A plain local server has no manager to ask: it is found by its image name.
DWORD FindProcessByImageName(const std::wstring& name)
{
    System::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
         more = ::Process32NextW(snapshot.Get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) return entry.th32ProcessID;
    }
    return 0;
}

ServerFacts ReadServer()
{
    ServerFacts facts;
    bool found = false;
    const std::wstring localServer = ReadRegistryString(
        HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\LocalServer32").c_str(), nullptr, &found);
    const bool classRegistered = found;
    facts.classRegistered = classRegistered;
    bool service = false;
    ReadRegistryString(HKEY_CLASSES_ROOT, (std::wstring(L"AppID\\") + WELKO_APPID_TEXT).c_str(),
                       L"LocalService", &service);
    if (!service && !classRegistered) {
        // A service left behind by a registration that stopped half-way still shows.
        System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        System::ScopedServiceHandle left(
            manager ? ::OpenServiceW(manager.Get(), L"WelkoUpdate", SERVICE_QUERY_STATUS) : nullptr);
        service = left.IsValid();
    }
    if (service) {
        facts.kind = ServerFacts::Kind_Service;
        System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        System::ScopedServiceHandle handle(
            manager
                ? ::OpenServiceW(manager.Get(), L"WelkoUpdate", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)
                : nullptr);
        if (!handle) {
            facts.queryError = ::GetLastError();
            return facts;
        }
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        if (::QueryServiceStatusEx(handle.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                   sizeof(status), &needed)) {
            facts.state = ServiceStateName(status.dwCurrentState);
            facts.processId = status.dwProcessId;
            facts.exitCode = status.dwWin32ExitCode;
        } else {
            facts.queryError = ::GetLastError();
        }
        BYTE config[8192];
        if (::QueryServiceConfigW(handle.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config),
                                  sizeof(config), &needed))
            facts.path = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config)->lpBinaryPathName;
        facts.version = FileVersionOf(UnquotedPath(facts.path));
        return facts;
    }
    if (classRegistered) {
        facts.kind = ServerFacts::Kind_LocalServer;
        facts.path = localServer;
        facts.processId = FindProcessByImageName(FileNameOf(localServer));
        facts.state = facts.processId ? L"running" : L"not running";
        facts.version = FileVersionOf(UnquotedPath(localServer));
    }
    return facts;
}

RecordFacts ReadRecord()
{
    RecordFacts facts;
    bool id = false;
    bool file = false;
    facts.jobId = ReadMachineString(kSettingsKey, Settings::kBitsJobIdValue, &id);
    facts.file = ReadMachineString(kSettingsKey, Settings::kBitsJobFileValue, &file);
    const bool error = ReadMachineDword(kSettingsKey, Settings::kBitsJobErrorValue, &facts.error);
    facts.present = id || file || error;
    return facts;
}

std::wstring Json(const std::wstring& text)
{
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += L'\\';
            out += c;
        } else if (c < 0x20) {
            wchar_t escaped[8];
            swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + L"\"";
}

// Names for scripts: one word each, in the manner of JSON keys.
const wchar_t* KindName(ServerFacts::Kind kind)
{
    return kind == ServerFacts::Kind_Service       ? L"service"
           : kind == ServerFacts::Kind_LocalServer ? L"localServer"
                                                   : L"none";
}

std::wstring StateKey(const std::wstring& state)
{
    std::wstring key;
    bool upper = false;
    for (wchar_t c : state) {
        if (c == L' ') {
            upper = true;
            continue;
        }
        key += upper ? static_cast<wchar_t>(towupper(c)) : c;
        upper = false;
    }
    return key;
}

const wchar_t* ErrorContextKey(DWORD context)
{
    switch (context) {
        case BG_ERROR_CONTEXT_NONE:
            return L"none";
        case BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER:
            return L"generalQueueManager";
        case BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION:
            return L"queueManagerNotification";
        case BG_ERROR_CONTEXT_LOCAL_FILE:
            return L"localFile";
        case BG_ERROR_CONTEXT_REMOTE_FILE:
            return L"remoteFile";
        case BG_ERROR_CONTEXT_GENERAL_TRANSPORT:
            return L"generalTransport";
        case BG_ERROR_CONTEXT_REMOTE_APPLICATION:
            return L"remoteApplication";
        default:
            return L"unknown";
    }
}

std::wstring JsonOrNull(const std::wstring& text)
{
    return text.empty() ? std::wstring(L"null") : Json(text);
}

std::wstring ExitCodeMeaning(DWORD code)
{
    // The service manager's own code for a service that has not run since the machine started.
    if (code == ERROR_SERVICE_NEVER_STARTED)
        return L"1077: not started since the machine started (COM starts it on demand)";
    if (code == 0) return L"0";
    return ErrorText(code);
}

// A time the Task Scheduler gives (local time, as an automation date) as "YYYY-MM-DDTHH:MM:SS";
// empty for the zero date, which stands for "never".
std::wstring TaskTimeText(DATE date)
{
    if (date == 0) return L"";
    SYSTEMTIME time = {};
    if (!::VariantTimeToSystemTime(date, &time)) return L"";
    wchar_t text[32];
    swprintf(text, 32, L"%04u-%02u-%02uT%02u:%02u:%02u", time.wYear, time.wMonth, time.wDay, time.wHour,
             time.wMinute, time.wSecond);
    return text;
}

const wchar_t* TaskStateName(TASK_STATE state)
{
    switch (state) {
        case TASK_STATE_DISABLED:
            return L"disabled";
        case TASK_STATE_QUEUED:
            return L"queued";
        case TASK_STATE_READY:
            return L"ready";
        case TASK_STATE_RUNNING:
            return L"running";
        default:
            return L"unknown";
    }
}

std::wstring JsonBool(bool value)
{
    return value ? L"true" : L"false";
}

std::wstring JsonCode(DWORD code)
{
    return Json(Hex(code));
}

}  // namespace

TaskFacts ReadScheduledTask()
{
    TaskFacts task;
    ATL::CComPtr<ITaskService> service;
    task.read = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   reinterpret_cast<void**>(&service));
    if (FAILED(task.read)) return task;
    VARIANT empty;
    ::VariantInit(&empty);
    task.read = service->Connect(empty, empty, empty, empty);
    if (FAILED(task.read)) return task;
    ATL::CComPtr<ITaskFolder> root;
    ATL::CComBSTR rootPath(L"\\");
    task.read = service->GetFolder(rootPath, &root);
    if (FAILED(task.read)) return task;
    ATL::CComPtr<IRegisteredTask> registered;
    ATL::CComBSTR name(kScheduledTaskPath + 1);
    const HRESULT found = root->GetTask(name, &registered);
    if (found == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
        found == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
        task.read = S_OK;
        return task;
    }
    task.read = found;
    if (FAILED(found) || !registered) return task;
    task.present = true;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (SUCCEEDED(registered->get_Enabled(&enabled))) task.enabled = enabled != VARIANT_FALSE;
    TASK_STATE state = TASK_STATE_UNKNOWN;
    task.state = SUCCEEDED(registered->get_State(&state)) ? TaskStateName(state) : L"unknown";
    DATE next = 0;
    task.nextRunRead = registered->get_NextRunTime(&next);
    if (SUCCEEDED(task.nextRunRead)) task.nextRun = TaskTimeText(next);
    DATE last = 0;
    if (SUCCEEDED(registered->get_LastRunTime(&last))) task.lastRun = TaskTimeText(last);
    LONG result = 0;
    task.lastResultRead = SUCCEEDED(registered->get_LastTaskResult(&result));
    task.lastResult = static_cast<DWORD>(result);
    return task;
}

StatusFacts ReadStatusFacts()
{
    StatusFacts facts;
    facts.clientVersion = OwnFileVersion();
    facts.installedPath = InstalledClientPath();
    facts.installedVersion = FileVersionOf(facts.installedPath);
    facts.server = ReadServer();
    facts.baseUrl = System::ReadUpdateBaseUrlSetting();
    facts.record = ReadRecord();
    GUID id = GUID_NULL;
    facts.recorded = ReadRecordedJobId(&id);
    if (facts.recorded) facts.job = ReadBitsJob(id);
    if (facts.recorded && SUCCEEDED(facts.job.lookup) && facts.job.state == BG_JOB_STATE_ERROR &&
        facts.job.NothingPublished()) {
        // Whether the 404 means "up to date" only the server's release index can say.
        const std::wstring base = BaseOfUpdateUrl(facts.job.url);
        facts.indexChecked = true;
        facts.index = FetchReleaseIndex((base.empty() ? facts.job.url : base) + kReleaseIndexName);
    }
    facts.lastInstall = ReadLastInstall();
    facts.lastSetup = ReadLastSetup();
    facts.task = ReadScheduledTask();
    return facts;
}

std::wstring DownloadStateOf(const StatusFacts& facts)
{
    // The service's own derivation: no job found in BITS leaves the record's error to decide, so a
    // download that failed before BITS had a job is in error, as the service says.
    const bool jobFound = facts.recorded && SUCCEEDED(facts.job.lookup);
    if (facts.recorded && FAILED(facts.job.lookup) && facts.job.lookup != kBitsJobNotFound) return L"unknown";
    if (!jobFound) return facts.record.present && facts.record.error ? L"error" : L"none";
    switch (facts.job.state) {
        case BG_JOB_STATE_ERROR:
            if (facts.job.NothingPublished() && facts.indexChecked) {
                const NotFoundVerdict verdict =
                    JudgeNotFound(VersionInUpdateUrl(facts.job.url), facts.job.url, facts.index);
                if (verdict.exitCode == Exit_UpToDate) return L"upToDate";
            }
            return L"error";
        case BG_JOB_STATE_TRANSFERRED:
        case BG_JOB_STATE_ACKNOWLEDGED:
            return L"finished";
        case BG_JOB_STATE_CANCELLED:
            return L"none";
        default:
            return L"running";
    }
}

std::wstring DownloadCauseOf(const StatusFacts& facts)
{
    if (DownloadStateOf(facts) != L"error") return L"";
    const bool jobFound = facts.recorded && SUCCEEDED(facts.job.lookup);
    if (!jobFound) return L"beforeBitsJob";
    if (!facts.job.NothingPublished() || !facts.indexChecked) return L"transfer";
    const NotFoundVerdict verdict =
        JudgeNotFound(VersionInUpdateUrl(facts.job.url), facts.job.url, facts.index);
    if (verdict.exitCode == Exit_NotPublished) return L"notPublished";
    if (verdict.exitCode == Exit_NotReleaseTree) return L"notReleaseTree";
    return L"indexUnreachable";
}

std::wstring RenderStatusJson(const StatusFacts& facts)
{
    // Schema 2 (docs/admin.md): every key is always there; codes are "0x%08x" strings, counts
    // are numbers, enumerations are single words, and what is not known or does not apply is null.
    const ServerFacts& server = facts.server;
    const bool hasServer = server.kind != ServerFacts::Kind_None;
    const bool isService = server.kind == ServerFacts::Kind_Service;
    std::wstring out = L"{\n  \"schemaVersion\": 2,\n";
    out += L"  \"client\": {\"version\": " + JsonOrNull(facts.clientVersion) + L"},\n";
    out += L"  \"installedClient\": {\"path\": " + JsonOrNull(facts.installedPath) + L", \"version\": " +
           JsonOrNull(facts.installedVersion) + L"},\n";
    out += L"  \"server\": {\"kind\": \"" + std::wstring(KindName(server.kind)) +
           L"\", \"classRegistered\": " + JsonBool(server.classRegistered) + L", \"path\": " +
           (hasServer ? Json(server.path) : L"null") + L", \"version\": " + JsonOrNull(server.version) +
           L", \"state\": " + (server.state.empty() ? L"null" : Json(StateKey(server.state))) +
           L", \"pid\": " + (hasServer ? std::to_wstring(server.processId) : L"null") + L", \"name\": " +
           (isService ? L"\"WelkoUpdate\"" : L"null") + L", \"exitCode\": " +
           (isService ? JsonCode(server.exitCode) : L"null") + L", \"queryError\": " +
           (isService && server.queryError ? JsonCode(server.queryError) : L"null") + L"},\n";
    const System::UpdateBaseUrlSetting& base = facts.baseUrl;
    const bool set = base.kind != System::UpdateBaseUrlSetting::Kind_Missing;
    out += L"  \"updateBaseUrl\": {\"set\": " + (set ? Json(base.value) : L"null") + L", \"accepted\": " +
           JsonBool(base.kind == System::UpdateBaseUrlSetting::Kind_Accepted) + L", \"problem\": " +
           JsonOrNull(base.Reason()) + L", \"inEffect\": " + Json(base.inEffect) + L", \"builtIn\": " +
           Json(System::BuiltInUpdateBaseUrl()) + L"},\n";
    const bool published = facts.indexChecked && facts.index.kind == IndexFetch::Kind_Found;
    out += L"  \"download\": {\"state\": " + Json(DownloadStateOf(facts)) + L", \"cause\": " +
           JsonOrNull(DownloadCauseOf(facts)) + L", \"publishedVersion\": " +
           (published ? Json(facts.index.index.version) : L"null") + L"},\n  \"record\": ";
    const RecordFacts& record = facts.record;
    if (record.present) {
        out += L"{\"jobId\": " + Json(record.jobId) + L", \"file\": " + Json(record.file) + L", \"error\": " +
               JsonCode(record.error) + L", \"errorText\": " + Json(ErrorText(record.error)) + L"}";
    } else {
        out += L"null";
    }
    out += L",\n  \"bitsJob\": ";
    const BitsJobFacts& job = facts.job;
    if (!facts.recorded) {
        out += L"null";
    } else {
        const bool readable = SUCCEEDED(job.lookup);
        const ULONGLONG total = job.Total();
        const auto ifReadable = [&](const std::wstring& value) {
            return readable ? value : std::wstring(L"null");
        };
        out += L"{\"readable\": " + JsonBool(readable) + L", \"code\": " +
               (readable ? L"null" : JsonCode(static_cast<DWORD>(job.lookup))) + L", \"reason\": " +
               (readable ? L"null" : Json(BitsLookupFailure(job.lookup))) + L", \"state\": " +
               ifReadable(Json(StateKey(BitsStateName(job.state)))) + L", \"bytesTransferred\": " +
               ifReadable(std::to_wstring(job.Transferred())) + L", \"bytesTotal\": " +
               ifReadable(total == ~0ull ? std::wstring(L"null") : std::to_wstring(total)) +
               L", \"displayName\": " + ifReadable(Json(job.displayName)) + L", \"url\": " +
               ifReadable(Json(job.url)) + L", \"file\": " + ifReadable(Json(job.localFile)) +
               L", \"created\": " + JsonOrNull(UtcText(job.created)) + L", \"modified\": " +
               JsonOrNull(UtcText(job.modified)) + L", \"transferCompleted\": " +
               JsonOrNull(UtcText(job.transferCompleted)) + L", \"errorCode\": " +
               ifReadable(JsonCode(static_cast<DWORD>(job.errorCode))) + L", \"errorContext\": " +
               ifReadable(Json(ErrorContextKey(job.errorContext))) + L", \"errorText\": " +
               ifReadable(Json(job.errorText)) + L", \"notFound\": " +
               ifReadable(JsonBool(job.NothingPublished())) + L"}";
    }
    out += L",\n  \"lastInstall\": ";
    const LastInstall& last = facts.lastInstall;
    if (last.present) {
        out += L"{\"time\": " + JsonOrNull(last.time) + L", \"file\": " + Json(last.file) +
               L", \"version\": " + JsonOrNull(last.version) + L", \"result\": " + JsonCode(last.result) +
               L", \"resultText\": " + Json(last.result ? ErrorText(last.result) : std::wstring(L"started")) +
               L", \"processId\": " + std::to_wstring(last.processId) + L"}";
    } else {
        out += L"null";
    }
    out += L",\n  \"lastSetup\": ";
    const LastSetup& setup = facts.lastSetup;
    if (setup.present) {
        out += L"{\"action\": " + Json(setup.action) + L", \"fromVersion\": " + Json(setup.fromVersion) +
               L", \"toVersion\": " + Json(setup.toVersion) + L", \"exitCode\": " +
               (setup.exitCodeRead ? std::to_wstring(setup.exitCode) : L"null") + L", \"result\": " +
               Json(setup.result) + L", \"step\": " + Json(setup.step) + L", \"time\": " +
               JsonOrNull(setup.time) + L", \"logPath\": " + JsonOrNull(setup.logPath) +
               L", \"processId\": " + std::to_wstring(setup.processId) + L"}";
    } else {
        out += L"null";
    }
    const TaskFacts& task = facts.task;
    const bool taskRead = SUCCEEDED(task.read);
    const bool taskThere = taskRead && task.present;
    out += L",\n  \"scheduledTask\": {\"name\": " + Json(kScheduledTaskPath) + L", \"readable\": " +
           JsonBool(taskRead) + L", \"error\": " +
           (taskRead ? L"null" : JsonCode(static_cast<DWORD>(task.read))) + L", \"present\": " +
           (taskRead ? JsonBool(task.present) : L"null") + L", \"enabled\": " +
           (taskThere ? JsonBool(task.enabled) : L"null") + L", \"state\": " +
           (taskThere ? Json(task.state) : L"null") + L", \"nextRun\": " +
           (taskThere ? JsonOrNull(task.nextRun) : L"null") + L", \"lastRun\": " +
           (taskThere ? JsonOrNull(task.lastRun) : L"null") + L", \"lastResult\": " +
           (taskThere && task.lastResultRead ? JsonCode(task.lastResult) : L"null") + L"}";
    out += L"\n}\n";
    return out;
}

StatusText RenderStatusText(const StatusFacts& facts)
{
    StatusText text;
    std::wstring& out = text.out;
    std::wstring& err = text.err;
    const ServerFacts& server = facts.server;
    out += L"client tool: welko-client " +
           (facts.clientVersion.empty() ? L"(version unknown)" : facts.clientVersion) + L"\n";
    if (facts.installedPath.empty()) {
        out += L"installed client: none recorded (no WelkoPath)\n";
    } else {
        out += L"installed client: " + facts.installedPath + L" (version " +
               (facts.installedVersion.empty() ? L"unknown: the file's version cannot be read"
                                               : facts.installedVersion) +
               L")\n";
    }
    switch (server.kind) {
        case ServerFacts::Kind_Service:
            if (server.state.empty()) {
                out += L"served by:  the service WelkoUpdate, which the service manager cannot show (" +
                       ErrorText(server.queryError) + L")\n";
            } else {
                out += L"served by:  the service WelkoUpdate (" + server.path + L")\n  version:  " +
                       (server.version.empty() ? L"unknown" : server.version) + L"\n  state:    " +
                       server.state + L"\n  pid:      " + std::to_wstring(server.processId) +
                       L"\n  exit code: " + ExitCodeMeaning(server.exitCode) + L"\n";
            }
            if (!server.classRegistered)
                out += L"  the updater class is not registered, so no client reaches this service\n";
            break;
        case ServerFacts::Kind_LocalServer:
            out += L"served by:  a plain local server, started by COM (" + server.path + L")\n  version:  " +
                   (server.version.empty() ? L"unknown" : server.version) + L"\n  state:    " + server.state +
                   L"\n  pid:      " + std::to_wstring(server.processId) + L"\n";
            break;
        default:
            out += L"served by:  nothing: the updater class is not registered\n";
            break;
    }
    const System::UpdateBaseUrlSetting& base = facts.baseUrl;
    if (base.kind == System::UpdateBaseUrlSetting::Kind_Missing) {
        out += L"UpdateBaseUrl: not set; the built-in base is in effect: " + base.inEffect + L"\n";
    } else if (base.kind == System::UpdateBaseUrlSetting::Kind_Accepted) {
        out += L"UpdateBaseUrl: " + base.value + L" (in effect: " + base.inEffect + L")\n";
    } else {
        out += L"UpdateBaseUrl: [" + base.value + L"] REFUSED: " + base.Reason() +
               L"\n  the service uses the built-in base instead: " + base.inEffect + L"\n";
        err += L"welko-client: UpdateBaseUrl is refused (" + base.Reason() +
               L"); every download goes to the built-in base " + base.inEffect +
               L".\n  Next: correct the value under HKLM\\" WELKO_SETTINGS_KEY_TEXT L" (the 32-bit view).\n";
    }
    const std::wstring download = DownloadStateOf(facts);
    out += L"download:   " + download + L" (as the service sees it)\n";
    if (facts.indexChecked) {
        const NotFoundVerdict verdict =
            JudgeNotFound(VersionInUpdateUrl(facts.job.url), facts.job.url, facts.index);
        out += L"  " + verdict.summary + L"\n";
    }
    const RecordFacts& record = facts.record;
    if (record.present) {
        out += L"download record (HKLM\\" WELKO_SETTINGS_KEY_TEXT L"):\n  BitsJobId:    " + record.jobId +
               L"\n  BitsJobFile:  " + (record.file.empty() ? L"(none)" : record.file) +
               L"\n  BitsJobError: " + ErrorText(record.error) + L"\n";
    } else {
        out += L"download record: none\n";
    }
    const BitsJobFacts& job = facts.job;
    if (!facts.recorded) {
        out += L"BITS job: none recorded\n";
    } else if (FAILED(job.lookup)) {
        out += L"BITS job: " + record.jobId + L"\n";
        err += L"welko-client: " + BitsLookupFailure(job.lookup) + L".\n";
    } else {
        const ULONGLONG total = job.Total();
        const bool finished = job.state == BG_JOB_STATE_TRANSFERRED || job.state == BG_JOB_STATE_ACKNOWLEDGED;
        // A finished job's size is what it transferred, whether or not BITS kept a total.
        const std::wstring totalText = total != ~0ull ? std::to_wstring(total)
                                       : finished     ? std::to_wstring(job.Transferred())
                                                      : std::wstring(L"(not known yet)");
        out += L"BITS job: " + record.jobId + L" \"" + job.displayName + L"\"\n  state:    " +
               BitsStateName(job.state) + L"\n  bytes:    " + std::to_wstring(job.Transferred()) + L" of " +
               totalText + L"\n  url:      " + job.url + L"\n  file:     " + job.localFile + L"\n";
        // Not every BITS keeps the job's times.
        if (!UtcText(job.created).empty()) out += L"  created:  " + UtcText(job.created) + L"\n";
        if (!UtcText(job.transferCompleted).empty())
            out += L"  transferred: " + UtcText(job.transferCompleted) + L"\n";
        if (job.errorCode != S_OK)
            out += L"  error:    " + Hex(static_cast<DWORD>(job.errorCode)) + L" " + job.errorText + L" (" +
                   BitsErrorContextName(job.errorContext) + L")\n";
    }
    const LastInstall& last = facts.lastInstall;
    if (last.present) {
        out += L"last install: " + last.time + L" " + last.file + L" (version " +
               (last.version.empty() ? L"unknown" : last.version) + L"): " +
               (last.result ? L"not started, " + ErrorText(last.result) : std::wstring(L"started"));
        if (!last.result && last.processId) out += L", process " + std::to_wstring(last.processId);
        out += L"\n";
    } else {
        out += L"last install: none attempted\n";
    }
    const LastSetup& setup = facts.lastSetup;
    if (setup.present) {
        out += L"last setup: " + setup.time + L" " + setup.action + L" " +
               (setup.fromVersion.empty() ? L"(none)" : setup.fromVersion) + L" -> " + setup.toVersion +
               L": " + setup.result + L" (exit code " +
               (setup.exitCodeRead ? std::to_wstring(setup.exitCode) : L"?") + L", step " + setup.step +
               L", process " + std::to_wstring(setup.processId) + L")\n  log: " +
               (setup.logPath.empty() ? DefaultSetupLogPath() : setup.logPath) + L"\n";
    } else {
        out += L"last setup: none recorded\n";
    }
    const TaskFacts& task = facts.task;
    if (FAILED(task.read)) {
        out += L"scheduled check: " + std::wstring(kScheduledTaskPath) +
               L" cannot be read: the Task Scheduler answered " + ErrorText(static_cast<DWORD>(task.read)) +
               L"\n";
    } else if (!task.present) {
        out += L"scheduled check: " + std::wstring(kScheduledTaskPath) +
               L" is not registered (a setup with /NOTASK leaves it out)\n";
    } else {
        out += L"scheduled check: " + std::wstring(kScheduledTaskPath) + L" " +
               (task.enabled ? L"enabled" : L"disabled") + L", " + task.state + L"; next run: " +
               (!task.nextRun.empty() ? task.nextRun
                : SUCCEEDED(task.nextRunRead)
                    ? std::wstring(L"none")
                    : L"not told (" + Hex(static_cast<DWORD>(task.nextRunRead)) + L")") +
               L"; last run: " + (task.lastRun.empty() ? L"never" : task.lastRun) +
               (task.lastResultRead ? L", result " + Hex(task.lastResult) : L"") + L"\n";
    }
    if (server.kind == ServerFacts::Kind_None) {
        err +=
            L"welko-client: the updater class is not registered.\n  Next: run \"WelkoUpdate.exe /Service\" "
            L"as an "
            L"administrator.\n";
    } else if (!server.classRegistered) {
        err +=
            L"welko-client: the service is registered but the updater class is not, so clients cannot reach "
            L"it.\n"
            L"  Next: run \"WelkoUpdate.exe /Service\" as an administrator.\n";
    }
    return text;
}

int StatusExitCode(const StatusFacts& facts)
{
    if (facts.server.kind == ServerFacts::Kind_None || !facts.server.classRegistered)
        return Exit_NotRegistered;
    return Exit_Ok;
}

int RunStatus(const CommandLine& command)
{
    const StatusFacts facts = ReadStatusFacts();
    if (command.json) {
        Out(L"%ls", RenderStatusJson(facts).c_str());
        // The reason for a refusal goes to stderr in both forms, so that a script logs it.
        if (facts.baseUrl.Refused())
            Err(L"UpdateBaseUrl is refused (%ls); the built-in base %ls is in effect.\n",
                facts.baseUrl.Reason().c_str(), facts.baseUrl.inEffect.c_str());
        if (StatusExitCode(facts) == Exit_NotRegistered)
            Err(L"%ls",
                facts.server.kind == ServerFacts::Kind_None
                    ? L"the updater class is not registered.\n  Next: run \"WelkoUpdate.exe /Service\" as an "
                      L"administrator.\n"
                    : L"the service is registered but the updater class is not, so clients cannot reach "
                      L"it.\n  Next: run \"WelkoUpdate.exe /Service\" as an administrator.\n");
    } else {
        const StatusText text = RenderStatusText(facts);
        Out(L"%ls", text.out.c_str());
        if (!text.err.empty()) {
            fwprintf(stderr, L"%ls", text.err.c_str());
            fflush(stderr);
        }
    }
    return StatusExitCode(facts);
}

}  // namespace Client
