// welko-client status: what an administrator would gather from the service manager, the registry
// and BITS, in one place. It only reads: it never activates the class, so it neither starts the
// service nor keeps it from stopping.
#include <windows.h>
#include <bits.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ServiceLib.h"

#include "platform/system/ScopedHolder.h"
#include "resources/Identifiers.h"
#include "tools/client/ClientCommon.h"

namespace Client {

namespace {

constexpr HRESULT kBitsJobNotFound = static_cast<HRESULT>(0x80200001);  // BG_E_NOT_FOUND
const wchar_t kClassKey[] = L"CLSID\\{515502E2-D581-40D4-ADF4-99486EF9B192}";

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

std::wstring FileVersionOf(const std::wstring& path)
{
    if (path.empty()) return L"";
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (!size) return L"";
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return L"";
    wchar_t text[64];
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return text;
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
    facts.jobId = ReadMachineString(kSettingsKey, L"BitsJobId", &id);
    facts.file = ReadMachineString(kSettingsKey, L"BitsJobFile", &file);
    const bool error = ReadMachineDword(kSettingsKey, L"BitsJobError", &facts.error);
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

// The download's state as the service derives it from its record and BITS (the download job maps
// BITS's states the same way), without asking the service.
const wchar_t* ServiceViewOfDownload(const RecordFacts& record, bool recorded, const BitsJobFacts& job)
{
    if (!recorded) return record.present && record.error ? L"error" : L"none";
    if (FAILED(job.lookup)) return L"unknown";
    switch (job.state) {
        case BG_JOB_STATE_ERROR:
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

}  // namespace

int RunStatus(const CommandLine& command)
{
    const ServerFacts server = ReadServer();
    const RecordFacts record = ReadRecord();
    GUID id = GUID_NULL;
    const bool recorded = ReadRecordedJobId(&id);
    BitsJobFacts job;
    if (recorded) job = ReadBitsJob(id);
    const LastInstall last = ReadLastInstall();
    const wchar_t* download = ServiceViewOfDownload(record, recorded, job);

    if (command.json) {
        // Schema 1 (docs/admin.md): codes are "0x%08x" strings, counts are numbers, enumerations
        // are single words, and what is not known is null.
        std::wstring out = L"{\n  \"schemaVersion\": 1,\n  \"server\": {\"kind\": \"" +
                           std::wstring(KindName(server.kind)) + L"\", \"classRegistered\": " +
                           (server.classRegistered ? L"true" : L"false");
        if (server.kind != ServerFacts::Kind_None) {
            out += L", \"path\": " + Json(server.path) + L", \"version\": " + JsonOrNull(server.version) +
                   L", \"state\": " + (server.state.empty() ? L"null" : Json(StateKey(server.state))) +
                   L", \"pid\": " + std::to_wstring(server.processId);
            if (server.kind == ServerFacts::Kind_Service) {
                out += L", \"name\": \"WelkoUpdate\", \"exitCode\": " + Json(Hex(server.exitCode)) +
                       L", \"queryError\": " + (server.queryError ? Json(Hex(server.queryError)) : L"null");
            }
        }
        out += L"},\n  \"download\": {\"state\": \"" + std::wstring(download) + L"\"},\n  \"record\": ";
        if (record.present) {
            out += L"{\"jobId\": " + Json(record.jobId) + L", \"file\": " + Json(record.file) +
                   L", \"error\": " + Json(Hex(record.error)) + L", \"errorText\": " +
                   Json(ErrorText(record.error)) + L"}";
        } else {
            out += L"null";
        }
        out += L",\n  \"bitsJob\": ";
        if (!recorded) {
            out += L"null";
        } else if (FAILED(job.lookup)) {
            out += L"{\"readable\": false, \"code\": " + Json(Hex(static_cast<DWORD>(job.lookup))) +
                   L", \"reason\": " + Json(BitsLookupFailure(job.lookup)) + L"}";
        } else {
            const ULONGLONG total = job.Total();
            out += L"{\"readable\": true, \"state\": " + Json(StateKey(BitsStateName(job.state))) +
                   L", \"bytesTransferred\": " + std::to_wstring(job.Transferred()) + L", \"bytesTotal\": " +
                   (total == ~0ull ? std::wstring(L"null") : std::to_wstring(total)) +
                   L", \"displayName\": " + Json(job.displayName) + L", \"url\": " + Json(job.url) +
                   L", \"file\": " + Json(job.localFile) + L", \"created\": " +
                   JsonOrNull(UtcText(job.created)) + L", \"modified\": " +
                   JsonOrNull(UtcText(job.modified)) + L", \"transferCompleted\": " +
                   JsonOrNull(UtcText(job.transferCompleted)) + L", \"errorCode\": " +
                   Json(Hex(static_cast<DWORD>(job.errorCode))) + L", \"errorContext\": \"" +
                   ErrorContextKey(job.errorContext) + L"\", \"errorText\": " + Json(job.errorText) +
                   L", \"upToDate\": " + (job.NothingPublished() ? L"true" : L"false") + L"}";
        }
        out += L",\n  \"lastInstall\": ";
        if (last.present) {
            out += L"{\"time\": " + JsonOrNull(last.time) + L", \"file\": " + Json(last.file) +
                   L", \"version\": " + JsonOrNull(last.version) + L", \"result\": " +
                   Json(Hex(last.result)) + L", \"resultText\": " +
                   Json(last.result ? ErrorText(last.result) : std::wstring(L"started")) +
                   L", \"processId\": " + std::to_wstring(last.processId) + L"}";
        } else {
            out += L"null";
        }
        out += L"\n}\n";
        Out(L"%ls", out.c_str());
    } else {
        switch (server.kind) {
            case ServerFacts::Kind_Service:
                if (server.state.empty()) {
                    Out(L"served by:  the service WelkoUpdate, which the service manager cannot show (%ls)\n",
                        ErrorText(server.queryError).c_str());
                } else {
                    Out(L"served by:  the service WelkoUpdate (%ls)\n  version:  %ls\n  state:    %ls\n"
                        L"  pid:      %lu\n  exit code: %ls\n",
                        server.path.c_str(), server.version.empty() ? L"unknown" : server.version.c_str(),
                        server.state.c_str(), server.processId, ExitCodeMeaning(server.exitCode).c_str());
                }
                if (!server.classRegistered)
                    Out(L"  the updater class is not registered, so no client reaches this service\n");
                break;
            case ServerFacts::Kind_LocalServer:
                Out(L"served by:  a plain local server, started by COM (%ls)\n  version:  %ls\n  state:    "
                    L"%ls\n"
                    L"  pid:      %lu\n",
                    server.path.c_str(), server.version.empty() ? L"unknown" : server.version.c_str(),
                    server.state.c_str(), server.processId);
                break;
            default:
                Out(L"served by:  nothing: the updater class is not registered\n");
                break;
        }
        Out(L"download:   %ls (as the service sees it)\n", download);
        if (record.present) {
            Out(L"download record (HKLM\\Software\\Welko\\Updater):\n  BitsJobId:    %ls\n  BitsJobFile:  "
                L"%ls\n"
                L"  BitsJobError: %ls\n",
                record.jobId.c_str(), record.file.empty() ? L"(none)" : record.file.c_str(),
                ErrorText(record.error).c_str());
        } else {
            Out(L"download record: none\n");
        }
        if (!recorded) {
            Out(L"BITS job: none recorded\n");
        } else if (FAILED(job.lookup)) {
            Out(L"BITS job: %ls\n", record.jobId.c_str());
            Err(L"%ls.\n", BitsLookupFailure(job.lookup).c_str());
        } else {
            const ULONGLONG total = job.Total();
            const bool finished =
                job.state == BG_JOB_STATE_TRANSFERRED || job.state == BG_JOB_STATE_ACKNOWLEDGED;
            // A finished job's size is what it transferred, whether or not BITS kept a total.
            const std::wstring totalText = total != ~0ull ? std::to_wstring(total)
                                           : finished     ? std::to_wstring(job.Transferred())
                                                          : std::wstring(L"(not known yet)");
            Out(L"BITS job: %ls \"%ls\"\n  state:    %ls\n  bytes:    %ls of %ls\n  url:      %ls\n"
                L"  file:     %ls\n",
                record.jobId.c_str(), job.displayName.c_str(), BitsStateName(job.state),
                std::to_wstring(job.Transferred()).c_str(), totalText.c_str(), job.url.c_str(),
                job.localFile.c_str());
            // Not every BITS keeps the job's times.
            if (!UtcText(job.created).empty()) Out(L"  created:  %ls\n", UtcText(job.created).c_str());
            if (!UtcText(job.transferCompleted).empty())
                Out(L"  transferred: %ls\n", UtcText(job.transferCompleted).c_str());
            if (job.errorCode != S_OK)
                Out(L"  error:    %ls %ls (%ls)\n", Hex(static_cast<DWORD>(job.errorCode)).c_str(),
                    job.errorText.c_str(), BitsErrorContextName(job.errorContext));
            if (job.NothingPublished()) {
                const std::wstring version = VersionInUpdateUrl(job.url);
                Out(L"  up to date: the update server publishes no newer version for version %ls\n",
                    version.empty() ? L"(unknown)" : version.c_str());
            }
        }
        if (last.present) {
            Out(L"last install: %ls %ls (version %ls): %ls", last.time.c_str(), last.file.c_str(),
                last.version.empty() ? L"unknown" : last.version.c_str(),
                last.result ? (L"not started, " + ErrorText(last.result)).c_str() : L"started");
            if (!last.result && last.processId) Out(L", process %lu", last.processId);
            Out(L"\n");
        } else {
            Out(L"last install: none attempted\n");
        }
    }
    if (server.kind == ServerFacts::Kind_None) {
        Err(L"the updater class is not registered.\n  Next: run \"WelkoUpdate.exe /Service\" as an "
            L"administrator.\n");
        return Exit_NotRegistered;
    }
    if (!server.classRegistered) {
        Err(L"the service is registered but the updater class is not, so clients cannot reach it.\n"
            L"  Next: run \"WelkoUpdate.exe /Service\" as an administrator.\n");
        return Exit_NotRegistered;
    }
    return Exit_Ok;
}

}  // namespace Client
