#include "foundation/logging/Logging.h"

#include <shlwapi.h>

#include "foundation/locking/ScopedLock.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/LastError.h"
#include "platform/system/NoDestructor.h"
#include "platform/system/RegistryDword.h"
#include "resources/SettingsContract.h"

namespace Logging {

namespace {

using Settings::kSettingsKey;

// The first four bytes of LogLevel, whatever type the value was stored with.
bool ReadLogLevel(DWORD& value)
{
    ATL::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return false;
    DWORD read = 0;  // a value shorter than four bytes leaves the rest zero
    if (System::ReadRegDword(key, Settings::kLogLevelValue, read, System::RegDword_AnyType) != ERROR_SUCCESS)
        return false;
    value = read;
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
    if (key.QueryStringValue(Settings::kLogPathValue, value, &chars) == ERROR_SUCCESS) wcscpy_s(path, value);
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
    m_dispatcher->RemoveWriter(m_fileWriter.get());
    m_fileWriter.reset();
    m_dispatcher->RemoveWriter(m_debugWriter.get());
    m_debugWriter.reset();
    m_dispatcher.reset();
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
    System::LastErrorPreserver keep;
    Locking::ScopedLock lock(m_lock);
    if (!m_dispatcher) {
        m_dispatcher = std::make_unique<LogDispatcher>(m_level);
        m_fileWriter = std::make_unique<FileLogWriter>(m_path);
        m_dispatcher->AddWriter(m_fileWriter.get());
        m_debugWriter = std::make_unique<DebugOutputLogWriter>();
        m_dispatcher->AddWriter(m_debugWriter.get());
    }
    return m_dispatcher.get();
}

void Initialize(const wchar_t* path, int level)
{
    Logger::Instance().Configure(path, level);
}

}  // namespace Logging
