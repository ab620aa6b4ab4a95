#include "support/TestSupport.h"

#include <shlwapi.h>

#include <cwchar>

#include "foundation/logging/Logging.h"
#include "platform/system/ScopedHolder.h"
#include "resources/SettingsContract.h"

namespace TestSupport {

std::wstring ExecutableFolder()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    ::PathRemoveFileSpecW(path);
    return path;
}

void DeleteFolderTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW data;
    // Closed before the folder is removed: an open search keeps it.
    if (System::ScopedFindHandle find{::FindFirstFileW((folder + L"\\*").c_str(), &data)}) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                DeleteFolderTree(full);
            } else {
                ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(full.c_str());
            }
        } while (::FindNextFileW(find.Get(), &data));
    }
    ::RemoveDirectoryW(folder.c_str());
}

ScratchFolder::ScratchFolder()
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    static LONG counter = 0;
    wchar_t name[MAX_PATH];
    _snwprintf(name, MAX_PATH, L"%swelko-test-%u-%ld", temp, ::GetCurrentProcessId(),
               ::InterlockedIncrement(&counter));
    name[MAX_PATH - 1] = L'\0';
    m_path = name;
    DeleteFolderTree(m_path);
    ::CreateDirectoryW(m_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder()
{
    DeleteFolderTree(m_path);
}

RegistryValueGuard::RegistryValueGuard(HKEY root, const std::wstring& subKey, const std::wstring& name)
    : m_root(root), m_subKey(subKey), m_name(name)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(m_root, m_subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.Get(), m_name.c_str(), nullptr, &m_type, nullptr, &bytes) != ERROR_SUCCESS)
        return;
    m_data.resize(bytes);
    if (::RegQueryValueExW(key.Get(), m_name.c_str(), nullptr, &m_type, m_data.data(), &bytes) ==
        ERROR_SUCCESS) {
        m_data.resize(bytes);
        m_existed = true;
    }
}

RegistryValueGuard::~RegistryValueGuard()
{
    if (m_existed) {
        SetRaw(m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
    } else {
        Delete();
    }
}

void RegistryValueGuard::SetDword(DWORD value)
{
    SetRaw(REG_DWORD, &value, sizeof(value));
}

void RegistryValueGuard::SetString(const std::wstring& value, DWORD type)
{
    SetRaw(type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void RegistryValueGuard::SetRaw(DWORD type, const void* data, DWORD bytes)
{
    System::ScopedRegKey key;
    if (::RegCreateKeyExW(m_root, m_subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.Receive(),
                          nullptr) != ERROR_SUCCESS)
        return;
    ::RegSetValueExW(key.Get(), m_name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
}

void RegistryValueGuard::Delete()
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(m_root, m_subKey.c_str(), 0, KEY_WRITE, key.Receive()) != ERROR_SUCCESS) return;
    ::RegDeleteValueW(key.Get(), m_name.c_str());
}

std::optional<std::wstring> ReadRegString(HKEY root, const std::wstring& subKey, const std::wstring& name)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.Get(), name.empty() ? nullptr : name.c_str(), nullptr, &type, nullptr,
                           &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key.Get(), name.empty() ? nullptr : name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(&value[0]), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

std::optional<DWORD> ReadRegDword(HKEY root, const std::wstring& subKey, const std::wstring& name)
{
    System::ScopedRegKey key;
    if (::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                           &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return value;
}

bool RegKeyExists(HKEY root, const std::wstring& subKey)
{
    System::ScopedRegKey key;
    return ::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Receive()) == ERROR_SUCCESS;
}

ProcessResult RunProcess(const std::wstring& commandLine, DWORD timeoutMs,
                         const std::vector<std::wstring>& extraEnvironment)
{
    std::vector<wchar_t> environment;
    if (!extraEnvironment.empty()) {
        wchar_t* current = ::GetEnvironmentStringsW();
        for (const wchar_t* p = current; *p; p += wcslen(p) + 1)
            environment.insert(environment.end(), p, p + wcslen(p) + 1);
        ::FreeEnvironmentStringsW(current);
        for (const auto& entry : extraEnvironment)
            environment.insert(environment.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
        environment.push_back(L'\0');
    }
    std::vector<wchar_t> mutableCommand(commandLine.begin(), commandLine.end());
    mutableCommand.push_back(L'\0');
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    ProcessResult result;
    if (!::CreateProcessW(nullptr, mutableCommand.data(), nullptr, nullptr, FALSE,
                          environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                          environment.empty() ? nullptr : environment.data(), nullptr, &startup, &info))
        return result;
    System::ScopedHandle process(info.hProcess);
    System::ScopedHandle thread(info.hThread);
    if (::WaitForSingleObject(process.Get(), timeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.Get(), 0xDEAD);
        ::WaitForSingleObject(process.Get(), 5000);
        return result;
    }
    result.finished = true;
    ::GetExitCodeProcess(process.Get(), &result.exitCode);
    return result;
}

void ConfigureProcessDebugLog(const std::wstring& path)
{
    RegistryValueGuard level(HKEY_LOCAL_MACHINE, Settings::kSettingsKey, Settings::kLogLevelValue);
    level.SetDword(static_cast<DWORD>(Logging::Log_Trace));
    Logging::Initialize(path.c_str(), Logging::Log_Trace);
}

std::vector<BYTE> ReadFileBytes(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    System::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return bytes;
    BYTE buffer[65536];
    DWORD read = 0;
    while (::ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.insert(bytes.end(), buffer, buffer + read);
    return bytes;
}

bool FileExists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ReadUtf16File(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2),
                        (bytes.size() - 2) / sizeof(wchar_t));
}

std::wstring Widen(const std::string& text)
{
    if (text.empty()) return std::wstring();
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty()) return std::string();
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                             0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length, nullptr,
                          nullptr);
    return narrow;
}

}  // namespace TestSupport
