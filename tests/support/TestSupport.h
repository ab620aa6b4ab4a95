// Helpers shared by the unit and integration tests: scratch folders, registry values restored on
// scope exit, child processes with a bounded wait, and file reading.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// The folder of the running test executable, without a trailing backslash.
std::wstring ExecutableFolder();

// A fresh folder under the temporary folder, removed with its contents on scope exit.
// Removes folder and everything in it (read-only files too), as far as it can; what is held open
// stays.
void DeleteFolderTree(const std::wstring& folder);

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::wstring& Path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// Sets or deletes one registry value (32-bit view) and puts the old state back on scope exit.
class RegistryValueGuard {
public:
    RegistryValueGuard(HKEY root, const std::wstring& subKey, const std::wstring& name);
    ~RegistryValueGuard();
    RegistryValueGuard(const RegistryValueGuard&) = delete;
    RegistryValueGuard& operator=(const RegistryValueGuard&) = delete;

    void SetDword(DWORD value);
    void SetString(const std::wstring& value, DWORD type = REG_SZ);
    void SetRaw(DWORD type, const void* data, DWORD bytes);
    void Delete();

private:
    HKEY m_root;
    std::wstring m_subKey;
    std::wstring m_name;
    bool m_existed = false;
    DWORD m_type = 0;
    std::vector<BYTE> m_data;
};

// Registry reads through the 32-bit view; nullopt when the key or value is missing.
std::optional<std::wstring> ReadRegString(HKEY root, const std::wstring& subKey, const std::wstring& name);
std::optional<DWORD> ReadRegDword(HKEY root, const std::wstring& subKey, const std::wstring& name);
bool RegKeyExists(HKEY root, const std::wstring& subKey);

struct ProcessResult {
    bool finished = false;  // false: killed after the time limit
    DWORD exitCode = 0;
};

// Starts commandLine (the program path quoted by the caller), waits at most timeoutMs, and ends
// the process by its handle if it is still running then.
ProcessResult RunProcess(const std::wstring& commandLine, DWORD timeoutMs,
                         const std::vector<std::wstring>& extraEnvironment = {});

// Sets up the process's debug log at its most detailed level, written to path. The logger reads
// LogLevel only while it is configured, so the value is set for that moment and put back.
void ConfigureProcessDebugLog(const std::wstring& path);

std::vector<BYTE> ReadFileBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);

// The UTF-16 text of a file that starts with FF FE (the mark is not returned).
std::wstring ReadUtf16File(const std::wstring& path);

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace TestSupport
