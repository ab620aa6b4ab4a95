// Output, failure texts, activation and the readers of the registry and of BITS that the commands
// share.
#include <bits.h>
#include <oleauto.h>

#include <cstdarg>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"
#include "client/ClientCommon.h"

namespace Client {

void Out(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    vfwprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

void Err(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    fwprintf(stderr, L"welko-client: ");
    vfwprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

std::wstring Hex(DWORD value)
{
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lx", static_cast<unsigned long>(value));
    return text;
}

namespace {

std::wstring SystemText(HRESULT hr)
{
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    System::ScopedLocalMem hold(buffer);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text;
}

}  // namespace

std::wstring DescribeFailure(HRESULT hr)
{
    // The error information belongs to the call that just failed: it is read before anything else
    // can replace it.
    std::wstring text;
    ATL::CComPtr<IErrorInfo> info;
    if (::GetErrorInfo(0, &info) == S_OK && info) {
        ATL::CComBSTR description;
        if (SUCCEEDED(info->GetDescription(&description)) && description.Length()) text = description.m_str;
    }
    if (text.empty()) text = SystemText(hr);
    if (text.empty()) text = L"error";
    return text + L" [" + Hex(static_cast<DWORD>(hr)) + L"]";
}

std::wstring ErrorText(DWORD code)
{
    if (!code) return L"none";
    std::wstring text = SystemText(static_cast<HRESULT>(code));
    // The service's own refusals carry texts that only it knows.
    if (code == 0x80040200) text = L"Invalid signature";
    if (code == 0x80040201) text = L"Invalid version";
    if (code == 0x80040202) text = L"Invalid state";
    return Hex(code) + (text.empty() ? L"" : L" " + text);
}

bool IsBitsUnavailable(HRESULT hr)
{
    return hr == static_cast<HRESULT>(0x800706BA) || hr == static_cast<HRESULT>(0x800706BE) ||
           hr == static_cast<HRESULT>(0x80010108) || hr == static_cast<HRESULT>(0x800401F0) ||
           hr == static_cast<HRESULT>(0x80080005);
}

std::wstring BitsLookupFailure(HRESULT hr)
{
    if (hr == E_ACCESSDENIED)
        return L"BITS refused to show it (access denied): reading another account's job, such as the "
               L"service's, needs administrative rights; run welko-client as an administrator";
    if (hr == static_cast<HRESULT>(0x80200001)) return L"BITS no longer knows this job";  // BG_E_NOT_FOUND
    if (IsBitsUnavailable(hr))
        return L"BITS itself does not answer " + Hex(static_cast<DWORD>(hr)) +
               L"; check that the Background Intelligent Transfer Service runs (\"sc query BITS\"), and "
               L"restart it (under Wine: restart the prefix)";
    return L"BITS could not be asked " + Hex(static_cast<DWORD>(hr));
}

std::wstring VersionInUpdateUrl(const std::wstring& url)
{
    const std::wstring marker = L"/ui/0/";
    const size_t at = url.rfind(marker);
    if (at == std::wstring::npos) return L"";
    const size_t start = at + marker.size();
    const size_t end = url.find(L'/', start);
    return url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

std::wstring UtcText(const FILETIME& time)
{
    if (!time.dwLowDateTime && !time.dwHighDateTime) return L"";
    SYSTEMTIME utc = {};
    if (!::FileTimeToSystemTime(&time, &utc)) return L"";
    wchar_t text[32];
    swprintf(text, 32, L"%04u-%02u-%02uT%02u:%02u:%02uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
             utc.wMinute, utc.wSecond);
    return text;
}

LastInstall ReadLastInstall()
{
    LastInstall last;
    bool time = false;
    bool file = false;
    bool version = false;
    last.time = ReadMachineString(kLastInstallKey, Settings::kLastInstallTimeValue, &time);
    last.file = ReadMachineString(kLastInstallKey, Settings::kLastInstallFileValue, &file);
    last.version = ReadMachineString(kLastInstallKey, Settings::kLastInstallVersionValue, &version);
    const bool result = ReadMachineDword(kLastInstallKey, Settings::kLastInstallResultValue, &last.result);
    const bool processId =
        ReadMachineDword(kLastInstallKey, Settings::kLastInstallProcessIdValue, &last.processId);
    // Complete only once the outcome and its file are there: a record half written is none yet.
    (void)time;
    (void)version;
    (void)processId;
    last.present = result && file;
    return last;
}

LastSetup ReadLastSetup()
{
    LastSetup setup;
    // The process id is written last: without it the record is another run's, still being written.
    if (!ReadMachineDword(kLastSetupKey, Settings::kLastSetupProcessIdValue, &setup.processId)) return setup;
    setup.present = true;
    setup.action = ReadMachineString(kLastSetupKey, Settings::kLastSetupActionValue);
    setup.fromVersion = ReadMachineString(kLastSetupKey, Settings::kLastSetupFromVersionValue);
    setup.toVersion = ReadMachineString(kLastSetupKey, Settings::kLastSetupToVersionValue);
    setup.exitCodeRead = ReadMachineDword(kLastSetupKey, Settings::kLastSetupExitCodeValue, &setup.exitCode);
    setup.result = ReadMachineString(kLastSetupKey, Settings::kLastSetupResultValue);
    setup.step = ReadMachineString(kLastSetupKey, Settings::kLastSetupStepValue);
    setup.time = ReadMachineString(kLastSetupKey, Settings::kLastSetupTimeValue);
    setup.logPath = ReadMachineString(kLastSetupKey, Settings::kLastSetupLogPathValue);
    return setup;
}

int SetupResultExitCode(const std::wstring& result)
{
    // What leaves the machine as the request wanted: the new version is in place (a restart may be
    // due), or a newer one was there already.
    if (result == L"installed" || result == L"restart-needed" || result == L"newer-installed" ||
        result == L"uninstalled")
        return Exit_Ok;
    if (result == L"busy") return Exit_InProgress;
    // "rolled-back", "failed", "cancelled", "invalid-switch", and any word this client does not know.
    return Exit_SetupFailed;
}

std::wstring DefaultSetupLogPath()
{
    wchar_t data[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
    const std::wstring root =
        length && length < MAX_PATH ? std::wstring(data) : std::wstring(L"C:\\ProgramData");
    return root + L"\\Welko\\Logs\\WelkoSetup.log";
}

bool ProgressLineChanged(long percent, const std::wstring& state, long lastPercent,
                         const std::wstring& lastState)
{
    return percent != lastPercent || state != lastState;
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
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return L"";
    wchar_t text[64];
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return text;
}

std::wstring OwnFileVersion()
{
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (!length || length >= MAX_PATH) return L"";
    return FileVersionOf(path);
}

bool ParseVersion(const std::wstring& text, unsigned parts[4])
{
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= text.size() || !iswdigit(text[at])) return false;
        unsigned long value = 0;
        while (at < text.size() && iswdigit(text[at])) {
            value = value * 10 + static_cast<unsigned long>(text[at] - L'0');
            if (value > 65535) return false;
            ++at;
        }
        parts[i] = static_cast<unsigned>(value);
        if (i < 3) {
            if (at >= text.size() || text[at] != L'.') return false;
            ++at;
        }
    }
    return at == text.size();
}

int CompareVersions(const unsigned a[4], const unsigned b[4])
{
    for (int i = 0; i < 4; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

std::wstring InstalledClientPath()
{
    return ReadMachineString(Settings::kClientKey, Settings::kClientPathValue);
}

ULONGLONG BitsJobFacts::Total() const
{
    if (fileProgressRead && fileBytesTotal != ~0ull) return fileBytesTotal;
    return bytesTotal;
}

bool IsServerGone(HRESULT hr)
{
    switch (static_cast<unsigned long>(hr)) {
        case 0x80010108:  // RPC_E_DISCONNECTED
        case 0x800706BA:  // RPC_S_SERVER_UNAVAILABLE
        case 0x800706BE:  // RPC_S_CALL_FAILED
        case 0x800706BF:  // RPC_S_CALL_FAILED_DNE
        case 0x80010012:  // RPC_E_SERVER_DIED_DNE
        case 0x80010007:  // RPC_E_SERVER_DIED
        case 0x800401FD:  // CO_E_OBJNOTCONNECTED
            return true;
        default:
            return false;
    }
}

int ActivateUpdater(IWelkoUpdater** updater)
{
    const HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                          reinterpret_cast<void**>(updater));
    if (SUCCEEDED(hr)) return Exit_Ok;
    if (hr == REGDB_E_CLASSNOTREG) {
        Err(L"the updater class is not registered on this machine [0x%08lx].\n"
            L"  Next: run \"WelkoUpdate.exe /Service\" as an administrator.\n",
            static_cast<unsigned long>(hr));
        return Exit_NotRegistered;
    }
    // The service asks BITS for the recorded download as it makes the object, and hands on BITS's
    // own failure: when BITS does not answer this client either, BITS is what to restart.
    GUID recorded = GUID_NULL;
    if (IsBitsUnavailable(hr) && ReadRecordedJobId(&recorded)) {
        const HRESULT lookup = ReadBitsJob(recorded).lookup;
        if (IsBitsUnavailable(lookup)) {
            Err(L"the service cannot take commands while BITS does not answer [0x%08lx]: %ls.\n"
                L"  Next: once BITS answers again (restart the Background Intelligent Transfer Service, or\n"
                L"  the machine), run the command again; \"welko-client status\" shows the record.\n",
                static_cast<unsigned long>(hr), BitsLookupFailure(lookup).c_str());
            return Exit_ServiceUnavailable;
        }
    }
    Err(L"the service could not be started or reached: %ls.\n"
        L"  Next: \"welko-client status\" shows what serves the class; \"sc query WelkoUpdate\" and the\n"
        L"  Application event log (source WelkoUpdate) say whether the service starts.\n",
        DescribeFailure(hr).c_str());
    return Exit_ServiceUnavailable;
}

std::wstring ReadRegistryString(HKEY root, const wchar_t* key, const wchar_t* name, bool* found)
{
    wchar_t value[MAX_PATH + 1] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    const LONG error = ::RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, value, &bytes);
    if (found) *found = error == ERROR_SUCCESS;
    return error == ERROR_SUCCESS ? std::wstring(value) : std::wstring();
}

std::wstring ReadMachineString(const wchar_t* key, const wchar_t* name, bool* found)
{
    return ReadRegistryString(HKEY_LOCAL_MACHINE, key, name, found);
}

bool ReadMachineDword(const wchar_t* key, const wchar_t* name, DWORD* value)
{
    DWORD bytes = sizeof(*value);
    return ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, value, &bytes) ==
           ERROR_SUCCESS;
}

bool ReadRecordedJobId(GUID* id)
{
    const std::wstring text = ReadMachineString(kSettingsKey, Settings::kBitsJobIdValue);
    *id = GUID_NULL;
    if (text.empty() || text[0] != L'{') return false;
    if (FAILED(::CLSIDFromString(text.c_str(), id))) return false;
    return !IsEqualGUID(*id, GUID_NULL);
}

const wchar_t* BitsStateName(DWORD state)
{
    switch (state) {
        case BG_JOB_STATE_QUEUED:
            return L"queued";
        case BG_JOB_STATE_CONNECTING:
            return L"connecting";
        case BG_JOB_STATE_TRANSFERRING:
            return L"transferring";
        case BG_JOB_STATE_SUSPENDED:
            return L"suspended";
        case BG_JOB_STATE_ERROR:
            return L"error";
        case BG_JOB_STATE_TRANSIENT_ERROR:
            return L"transient error";
        case BG_JOB_STATE_TRANSFERRED:
            return L"transferred";
        case BG_JOB_STATE_ACKNOWLEDGED:
            return L"acknowledged";
        case BG_JOB_STATE_CANCELLED:
            return L"cancelled";
        default:
            return L"unknown";
    }
}

const wchar_t* BitsErrorContextName(DWORD context)
{
    switch (context) {
        case BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER:
            return L"in BITS itself";
        case BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION:
            return L"in a notification";
        case BG_ERROR_CONTEXT_LOCAL_FILE:
            return L"with the local file";
        case BG_ERROR_CONTEXT_REMOTE_FILE:
            return L"with the remote file";
        case BG_ERROR_CONTEXT_GENERAL_TRANSPORT:
            return L"in the network transport";
        case BG_ERROR_CONTEXT_REMOTE_APPLICATION:
            return L"in the server application";
        default:
            return L"context unknown";
    }
}

namespace {

// GetJob answers for the caller's own jobs; another account's job needs the enumeration of all
// users, which BITS grants to administrators only.
HRESULT FindJob(IBackgroundCopyManager* manager, const GUID& id, IBackgroundCopyJob** job)
{
    HRESULT hr = manager->GetJob(id, job);
    if (SUCCEEDED(hr) || hr == E_ACCESSDENIED) return hr;
    ATL::CComPtr<IEnumBackgroundCopyJobs> jobs;
    const HRESULT enumerated = manager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs);
    if (enumerated == E_ACCESSDENIED) return enumerated;
    if (FAILED(enumerated)) return hr;
    for (;;) {
        ATL::CComPtr<IBackgroundCopyJob> candidate;
        ULONG fetched = 0;
        if (jobs->Next(1, &candidate, &fetched) != S_OK || !fetched) return hr;
        GUID candidateId = GUID_NULL;
        if (SUCCEEDED(candidate->GetId(&candidateId)) && IsEqualGUID(candidateId, id)) {
            *job = candidate.Detach();
            return S_OK;
        }
    }
}

}  // namespace

BitsJobFacts ReadBitsJob(const GUID& id)
{
    BitsJobFacts facts;
    ATL::CComPtr<IBackgroundCopyManager> manager;
    facts.lookup = ::CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager));
    if (FAILED(facts.lookup)) return facts;
    ATL::CComPtr<IBackgroundCopyJob> job;
    facts.lookup = FindJob(manager, id, &job);
    if (FAILED(facts.lookup)) return facts;
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    if (SUCCEEDED(job->GetState(&state))) facts.state = state;
    BG_JOB_PROGRESS progress = {};
    if (SUCCEEDED(job->GetProgress(&progress))) {
        facts.bytesTransferred = progress.BytesTransferred;
        facts.bytesTotal = progress.BytesTotal;
    }
    BG_JOB_TIMES times = {};
    if (SUCCEEDED(job->GetTimes(&times))) {
        facts.created = times.CreationTime;
        facts.modified = times.ModificationTime;
        facts.transferCompleted = times.TransferCompletionTime;
    }
    {
        System::ScopedCoTaskString name;
        if (SUCCEEDED(job->GetDisplayName(name.Receive())) && name) facts.displayName = name.Get();
    }
    ATL::CComPtr<IEnumBackgroundCopyFiles> files;
    if (SUCCEEDED(job->EnumFiles(&files))) {
        ATL::CComPtr<IBackgroundCopyFile> file;
        ULONG fetched = 0;
        if (files->Next(1, &file, &fetched) == S_OK && fetched) {
            System::ScopedCoTaskString remote;
            System::ScopedCoTaskString local;
            if (SUCCEEDED(file->GetRemoteName(remote.Receive())) && remote) facts.url = remote.Get();
            if (SUCCEEDED(file->GetLocalName(local.Receive())) && local) facts.localFile = local.Get();
            BG_FILE_PROGRESS fileProgress = {};
            if (SUCCEEDED(file->GetProgress(&fileProgress))) {
                facts.fileProgressRead = true;
                facts.fileBytesTransferred = fileProgress.BytesTransferred;
                facts.fileBytesTotal = fileProgress.BytesTotal;
            }
        }
    }
    if (facts.state == BG_JOB_STATE_ERROR || facts.state == BG_JOB_STATE_TRANSIENT_ERROR) {
        ATL::CComPtr<IBackgroundCopyError> error;
        if (SUCCEEDED(job->GetError(&error)) && error) {
            BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
            HRESULT code = S_OK;
            if (SUCCEEDED(error->GetError(&context, &code))) {
                facts.errorCode = code;
                facts.errorContext = context;
            }
            System::ScopedCoTaskString text;
            if (SUCCEEDED(
                    error->GetErrorDescription(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text.Receive())) &&
                text)
                facts.errorText = text.Get();
            // BITS's HTTP failures are 0x8019 followed by the status code; not every BITS describes them.
            if (facts.errorText.empty() && (static_cast<DWORD>(facts.errorCode) & 0xFFFF0000) == 0x80190000)
                facts.errorText = L"the server answered HTTP " +
                                  std::to_wstring(static_cast<DWORD>(facts.errorCode) & 0xFFFF);
            while (!facts.errorText.empty() &&
                   (facts.errorText.back() == L'\n' || facts.errorText.back() == L'\r'))
                facts.errorText.pop_back();
        }
    }
    return facts;
}

}  // namespace Client
