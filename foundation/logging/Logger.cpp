#include "foundation/logging/Logging.h"

#include <shlwapi.h>

#include <vector>

#include "foundation/locking/ScopedLock.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/NoDestructor.h"

namespace Logging {

namespace {

const wchar_t kSettingsKey[] = L"Software\\Welko\\Updater";

// The first four bytes of LogLevel, whatever type the value was stored with.
bool ReadLogLevel(DWORD& value)
{
    ATL::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return false;
    std::vector<BYTE> data(4, 0);
    DWORD bytes = static_cast<DWORD>(data.size());
    LONG error = ::RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, data.data(), &bytes);
    // A longer value is read whole: after ERROR_MORE_DATA the short buffer holds nothing reliable
    // (Wine leaves it untouched), so its first four bytes would be lost.
    if (error == ERROR_MORE_DATA) {
        data.assign(bytes, 0);
        error = ::RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, data.data(), &bytes);
    }
    if (error != ERROR_SUCCESS) return false;
    value = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
            static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
    return true;
}

// LogPath into a MAX_PATH buffer that starts out as "debug.log"; any failure leaves the default.
std::wstring ReadLogPath()
{
    wchar_t path[MAX_PATH] = L"debug.log";
    ATL::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return path;
    wchar_t value[MAX_PATH];
    ULONG chars = ARRAYSIZE(value);
    if (key.QueryStringValue(L"LogPath", value, &chars) == ERROR_SUCCESS) wcscpy_s(path, value);
    return path;
}

}  // namespace

Logger& Logger::Instance()
{
    // Created by the entry point's first call, before any other thread runs. Never destroyed: a job
    // thread that outlives the service's bound on its end may still log while the process exits.
    static System::NoDestructor<Logger> logger;
    return *logger;
}

Logger::Logger() = default;

Logger::~Logger()
{
    if (!m_dispatcher) return;
    m_dispatcher->RemoveWriter(m_fileWriter);
    delete m_fileWriter;
    m_dispatcher->RemoveWriter(m_debugWriter);
    delete m_debugWriter;
    delete m_dispatcher;
}

void Logger::Configure(const wchar_t* path, int level)
{
    std::wstring chosen = (path && *path) ? std::wstring(path) : ReadLogPath();
    if (!chosen.empty() && ::PathIsRelativeW(chosen.c_str())) {
        wchar_t full[MAX_PATH] = {};
        const DWORD length = ::GetModuleFileNameW(nullptr, full, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            ::PathRemoveFileSpecW(full);
            if (::PathAppendW(full, chosen.c_str())) chosen = full;
        }
    }
    m_path = chosen;

    DWORD registryLevel = 0;
    const bool haveLevel = ReadLogLevel(registryLevel);
    if (level != LogLevelNotSet) {
        m_level = level;
    } else {
        m_level = haveLevel ? static_cast<int>(registryLevel) : 1;
    }
    m_enabled = haveLevel && registryLevel != 0;
}

LogDispatcher* Logger::GetDispatcherSlow()
{
    // Call sites pass GetLastError() as an argument, which is evaluated after this call: making
    // the writers (mutex, file) must not change it.
    const DWORD lastError = ::GetLastError();
    struct RestoreLastError {
        DWORD error;
        ~RestoreLastError() { ::SetLastError(error); }
    } restore{lastError};
    Locking::ScopedLock lock(m_lock);
    if (!m_dispatcher) {
        m_dispatcher = new LogDispatcher(m_level);
        m_fileWriter = new FileLogWriter(m_path);
        m_dispatcher->AddWriter(m_fileWriter);
        m_debugWriter = new DebugOutputLogWriter();
        m_dispatcher->AddWriter(m_debugWriter);
    }
    return m_dispatcher;
}

void Initialize(const wchar_t* path, int level)
{
    Logger::Instance().Configure(path, level);
}

}  // namespace Logging
