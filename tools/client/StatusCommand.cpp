// welko-client status: what an administrator would gather from the service manager, the registry
// and BITS, in one place. It only reads: it never activates the class, so it neither starts the
// service nor keeps it from stopping.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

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
    DWORD exitCode = 0;    // the service's Win32 exit code
    DWORD queryError = 0;  // why the service manager could not be asked
};

struct RecordFacts {
    bool present = false;
    std::wstring jobId;
    std::wstring file;
    DWORD error = 0;
};

std::wstring ReadClassesString(const std::wstring& key, const wchar_t* name, bool* found)
{
    wchar_t value[MAX_PATH + 1] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    const LONG error =
        ::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes);
    *found = error == ERROR_SUCCESS;
    return *found ? std::wstring(value) : std::wstring();
}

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
    const std::wstring localServer =
        ReadClassesString(std::wstring(kClassKey) + L"\\LocalServer32", nullptr, &found);
    const bool classRegistered = found;
    bool service = false;
    ReadClassesString(std::wstring(L"AppID\\") + WELKO_APPID_TEXT, L"LocalService", &service);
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
        return facts;
    }
    if (classRegistered) {
        facts.kind = ServerFacts::Kind_LocalServer;
        facts.path = localServer;
        facts.processId = FindProcessByImageName(FileNameOf(localServer));
        facts.state = facts.processId ? L"running" : L"not running";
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

std::wstring Hex(DWORD value)
{
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lx", static_cast<unsigned long>(value));
    return text;
}

std::wstring ErrorText(DWORD code)
{
    if (!code) return L"none";
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    System::ScopedLocalMem hold(buffer);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    // The service's own refusals carry texts that only it knows.
    if (code == 0x80040200) text = L"Invalid signature";
    if (code == 0x80040201) text = L"Invalid version";
    if (code == 0x80040202) text = L"Invalid state";
    return Hex(code) + (text.empty() ? L"" : L" " + text);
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

const wchar_t* KindName(ServerFacts::Kind kind)
{
    return kind == ServerFacts::Kind_Service       ? L"service"
           : kind == ServerFacts::Kind_LocalServer ? L"local server"
                                                   : L"none";
}

std::wstring LookupFailure(HRESULT hr)
{
    if (hr == E_ACCESSDENIED)
        return L"BITS refused to show it (access denied): reading another account's job, such as the "
               L"service's, needs administrative rights; run welko-client status as an administrator";
    if (hr == kBitsJobNotFound) return L"BITS no longer knows this job";
    return L"BITS could not be asked " + Hex(static_cast<DWORD>(hr));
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

    if (command.json) {
        std::wstring out = L"{\n  \"server\": {\"kind\": \"" + std::wstring(KindName(server.kind)) + L"\"";
        if (server.kind != ServerFacts::Kind_None) {
            out += L", \"path\": " + Json(server.path);
            if (!server.state.empty()) out += L", \"state\": " + Json(server.state);
            out += L", \"pid\": " + std::to_wstring(server.processId);
            if (server.kind == ServerFacts::Kind_Service) {
                out += L", \"name\": \"WelkoUpdate\", \"exitCode\": " + std::to_wstring(server.exitCode);
                if (server.queryError) out += L", \"queryError\": " + std::to_wstring(server.queryError);
            }
        }
        out += L"},\n  \"record\": ";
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
                   L", \"reason\": " + Json(LookupFailure(job.lookup)) + L"}";
        } else {
            out += L"{\"readable\": true, \"state\": " + Json(BitsStateName(job.state)) +
                   L", \"bytesTransferred\": " + std::to_wstring(job.bytesTransferred) +
                   L", \"bytesTotal\": " +
                   (job.bytesTotal == ~0ull ? std::wstring(L"null") : std::to_wstring(job.bytesTotal)) +
                   L", \"displayName\": " + Json(job.displayName) + L", \"url\": " + Json(job.url) +
                   L", \"file\": " + Json(job.localFile) + L", \"errorCode\": " +
                   Json(Hex(static_cast<DWORD>(job.errorCode))) + L", \"errorContext\": " +
                   std::to_wstring(job.errorContext) + L", \"errorText\": " + Json(job.errorText) + L"}";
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
                    Out(L"served by:  the service WelkoUpdate (%ls)\n  state:    %ls\n  pid:      %lu\n"
                        L"  exit code: %lu\n",
                        server.path.c_str(), server.state.c_str(), server.processId, server.exitCode);
                }
                break;
            case ServerFacts::Kind_LocalServer:
                Out(L"served by:  a plain local server, started by COM (%ls)\n  state:    %ls\n  pid:      "
                    L"%lu\n",
                    server.path.c_str(), server.state.c_str(), server.processId);
                break;
            default:
                Out(L"served by:  nothing: the updater class is not registered\n");
                break;
        }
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
            Err(L"%ls.\n", LookupFailure(job.lookup).c_str());
        } else {
            Out(L"BITS job: %ls \"%ls\"\n  state:    %ls\n  bytes:    %ls of %ls\n  url:      %ls\n"
                L"  file:     %ls\n",
                record.jobId.c_str(), job.displayName.c_str(), BitsStateName(job.state),
                std::to_wstring(job.bytesTransferred).c_str(),
                job.bytesTotal == ~0ull ? L"(not known yet)" : std::to_wstring(job.bytesTotal).c_str(),
                job.url.c_str(), job.localFile.c_str());
            if (job.errorCode != S_OK)
                Out(L"  error:    %ls %ls (%ls)\n", Hex(static_cast<DWORD>(job.errorCode)).c_str(),
                    job.errorText.c_str(), BitsErrorContextName(job.errorContext));
        }
    }
    if (server.kind == ServerFacts::Kind_None) {
        Err(L"the updater class is not registered.\n  Next: run \"WelkoUpdate.exe /Service\" as an "
            L"administrator.\n");
        return Exit_NotRegistered;
    }
    return Exit_Ok;
}

}  // namespace Client
