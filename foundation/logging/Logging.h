// The process-wide debug log: one logger, a dispatcher with a fixed threshold, and two writers
// (the log file and the debugger output).
//
// Call sites use the LOG_* macros: they take the logger, ask it for its dispatcher and write only
// if one comes back, so a message above the threshold costs one comparison and no formatting,
// and with logging off a call costs one flag test.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/locking/ThreadLock.h"
#include "platform/system/ScopedHolder.h"

namespace Logging {

enum : int {
    Log_Error = -2,
    Log_Warning = -1,
    Log_Info = 2,
    Log_Detail = 3,
    Log_Trace = 4,
};

// Passed to Initialize: take the threshold from the registry.
constexpr int LogLevelNotSet = -1000;

// Texts longer than this are cut when formatted.
constexpr size_t kMaxMessageChars = 2559;

// One formatted message as the writers receive it; valid only during one Write call.
struct LogRecord {
    int level;
    const wchar_t* header;  // may be null
    const wchar_t* text;    // may be null
};

class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void Write(const LogRecord& record);
};

// Appends lines to a UTF-16 file shared with other processes through a Global\ named mutex.
class FileLogWriter : public LogWriter {
public:
    explicit FileLogWriter(const std::wstring& path);
    ~FileLogWriter() override;
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    void Write(const LogRecord& record) override;

    // "Global\" + the log-mutex GUID + the path with every backslash turned into a slash.
    static std::wstring MutexNameForPath(const std::wstring& path);

    bool HasMutex() const { return m_hMutex.IsValid(); }
    bool HasFile() const { return m_hFile.IsValid(); }
    const std::wstring& MutexName() const { return m_mutexName; }

private:
    // Declaration order matters: the mutex handle is closed before the file's.
    std::wstring m_path;
    System::ScopedFileHandle m_hFile;
    System::ScopedHandle m_hMutex;
    std::wstring m_mutexName;
};

class DebugOutputLogWriter : public LogWriter {
public:
    void Write(const LogRecord& record) override;
};

class LogDispatcher {
public:
    explicit LogDispatcher(int threshold) : m_threshold(threshold) {}

    void AddWriter(LogWriter* writer);
    void RemoveWriter(LogWriter* writer);
    int Threshold() const { return m_threshold; }

    // Formats one message and hands it to every writer in order. Never fails its caller. Control
    // characters of the formatted text (from any string argument) are written as escapes, so that
    // every message stays one line.
    void Write(int level, const wchar_t* format, ...);
    void WriteV(int level, const wchar_t* format, va_list args);

private:
    std::vector<LogWriter*> m_writers;  // not owned
    const int m_threshold;
};

class Logger {
public:
    // The one logger of the process, created on first call and never destroyed.
    static Logger& Instance();

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Sets the path and level from the arguments and the registry (see Initialize).
    void Configure(const wchar_t* path, int level);

    // The dispatcher, created with its writers on first use; null when logging is off.
    LogDispatcher* GetDispatcher()
    {
        if (!m_enabled) return nullptr;
        return GetDispatcherSlow();
    }

    const std::wstring& Path() const { return m_path; }
    int Level() const { return m_level; }
    bool Enabled() const { return m_enabled; }

private:
    LogDispatcher* GetDispatcherSlow();

    // Declared writers first: the dispatcher, which points at them, goes before they do.
    std::unique_ptr<FileLogWriter> m_fileWriter;
    std::unique_ptr<DebugOutputLogWriter> m_debugWriter;
    std::unique_ptr<LogDispatcher> m_dispatcher;
    std::wstring m_path = L"debug.log";
    int m_level = LogLevelNotSet;
    bool m_enabled = false;
    Locking::ThreadLock m_lock;
};

// Configures the process's logger. Called once by the entry point, before other threads start.
void Initialize(const wchar_t* path, int level);

}  // namespace Logging

#define WELKO_LOG(level, ...)                                                                              \
    do {                                                                                                   \
        if (::Logging::LogDispatcher* welkoLogDispatcher_ = ::Logging::Logger::Instance().GetDispatcher()) \
            welkoLogDispatcher_->Write((level), __VA_ARGS__);                                              \
    } while (0)

#define LOG_ERROR(...) WELKO_LOG(::Logging::Log_Error, __VA_ARGS__)
#define LOG_WARNING(...) WELKO_LOG(::Logging::Log_Warning, __VA_ARGS__)
#define LOG_INFO(...) WELKO_LOG(::Logging::Log_Info, __VA_ARGS__)
#define LOG_DETAIL(...) WELKO_LOG(::Logging::Log_Detail, __VA_ARGS__)
#define LOG_TRACE(...) WELKO_LOG(::Logging::Log_Trace, __VA_ARGS__)

// Logs a failure at Log_Error and returns it, in one line. The arguments after hr are the line's
// format and its values; the format ends with "[0x%x]", which receives hr:
//   RETURN_HR_LOGGED(HResultFromWin32(error), L"BitsJob: failed to read %s [0x%x]", name);
// hr is evaluated once, before the line is written.
#define RETURN_HR_LOGGED(hr, ...)               \
    do {                                        \
        const HRESULT welkoLoggedHr_ = (hr);    \
        LOG_ERROR(__VA_ARGS__, welkoLoggedHr_); \
        return welkoLoggedHr_;                  \
    } while (0)

// The same, only when hr is a failure; a success goes on to the next line.
//   RETURN_IF_FAILED_LOGGED(hr, L"Updater: failed to GetCallerToken [0x%x]");
#define RETURN_IF_FAILED_LOGGED(hr, ...)             \
    do {                                             \
        const HRESULT welkoCheckedHr_ = (hr);        \
        if (FAILED(welkoCheckedHr_)) {               \
            LOG_ERROR(__VA_ARGS__, welkoCheckedHr_); \
            return welkoCheckedHr_;                  \
        }                                            \
    } while (0)
