#include "support/ServiceHarness.h"

#include <cwchar>

#include "platform/system/ScopedHolder.h"
#include "support/TestSupport.h"

namespace TestSupport {

std::wstring WindowsPathOfUnixPath(const std::string& unixPath)
{
    // Wine maps the Unix root to drive Z:.
    std::wstring path = L"Z:" + Widen(unixPath);
    for (auto& ch : path)
        if (ch == L'/') ch = L'\\';
    return path;
}

namespace {

void CreateFolders(const std::wstring& folder)
{
    for (size_t pos = folder.find(L'\\', 3); pos != std::wstring::npos; pos = folder.find(L'\\', pos + 1))
        ::CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
    ::CreateDirectoryW(folder.c_str(), nullptr);
}

}  // namespace

std::wstring InstallProductCopy(const std::wstring& folder, const char* variable)
{
    const char* exe = getenv(variable);
    if (!exe) return std::wstring();
    CreateFolders(folder);
    const std::wstring target = folder + L"\\WelkoUpdate.exe";
    if (!::CopyFileW(WindowsPathOfUnixPath(exe).c_str(), target.c_str(), FALSE)) return std::wstring();
    return target;
}

ProcessResult RunProduct(const std::wstring& exePath, const std::wstring& arguments, DWORD timeoutMs)
{
    std::wstring command = L"\"" + exePath + L"\"";
    if (!arguments.empty()) command += L" " + arguments;
    return RunProcess(command, timeoutMs);
}

std::optional<ServiceConfig> QueryServiceConfiguration(const wchar_t* name)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;
    DWORD needed = 0;
    ::QueryServiceConfigW(service.Get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.Get(), config, needed, &needed)) return std::nullopt;
    ServiceConfig result;
    result.serviceType = config->dwServiceType;
    result.startType = config->dwStartType;
    result.errorControl = config->dwErrorControl;
    result.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    result.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    for (const wchar_t* p = config->lpDependencies; p && *p; p += wcslen(p) + 1)
        result.dependencies.push_back(p);
    return result;
}

bool ServiceExists(const wchar_t* name)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, SERVICE_QUERY_STATUS));
    return service.IsValid();
}

std::optional<SERVICE_STATUS_PROCESS> QueryServiceStatusNow(const wchar_t* name)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, SERVICE_QUERY_STATUS));
    if (!service) return std::nullopt;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof(status), &needed))
        return std::nullopt;
    return status;
}

DWORD StartServiceWithArgs(const std::vector<std::wstring>& args, const wchar_t* name)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return ::GetLastError();
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, SERVICE_START));
    if (!service) return ::GetLastError();
    std::vector<const wchar_t*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    if (!::StartServiceW(service.Get(), static_cast<DWORD>(argv.size()),
                         argv.empty() ? nullptr : argv.data()))
        return ::GetLastError();
    return ERROR_SUCCESS;
}

DWORD ControlServiceCode(DWORD control, SERVICE_STATUS* status, const wchar_t* name)
{
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return ::GetLastError();
    System::ScopedServiceHandle service(
        ::OpenServiceW(manager.Get(), name,
                       SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                           SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS));
    if (!service) return ::GetLastError();
    SERVICE_STATUS local = {};
    if (!::ControlService(service.Get(), control, status ? status : &local)) return ::GetLastError();
    return ERROR_SUCCESS;
}

bool WaitForServiceState(DWORD state, DWORD timeoutMs, std::vector<DWORD>* seen, DWORD pollMs,
                         const wchar_t* name)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        const auto status = QueryServiceStatusNow(name);
        if (status) {
            if (seen && (seen->empty() || seen->back() != status->dwCurrentState))
                seen->push_back(status->dwCurrentState);
            if (status->dwCurrentState == state) return true;
        }
        if (::GetTickCount() - start >= timeoutMs) return false;
        ::Sleep(pollMs);
    }
}

void RemoveServiceIfPresent(const wchar_t* name)
{
    if (!ServiceExists(name)) return;
    ControlServiceCode(SERVICE_CONTROL_STOP, nullptr, name);
    WaitForServiceState(SERVICE_STOPPED, 10000, nullptr, 50, name);
    System::ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;
    System::ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, DELETE));
    if (service) ::DeleteService(service.Get());
}

std::wstring ReadDebugLog(const std::wstring& path)
{
    return ReadUtf16File(path);
}

size_t CountInDebugLog(const std::wstring& path, const std::wstring& text)
{
    const std::wstring log = ReadDebugLog(path);
    size_t count = 0;
    for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace TestSupport
