// What the logging tests share: the log settings as a case states them, a parse of the log file
// that rejects any torn or malformed line, a writer that keeps what it receives, and a capture of
// the debugger output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/Logging.h"
#include "support/RegValue.h"
#include "support/TestSupport.h"

namespace LogTest {

extern const wchar_t kSettingsKey[];

using TestSupport::RegValue;

// Sets LogLevel and LogPath for the life of the object and puts the old values back afterwards.
class LogSettings {
public:
    LogSettings(const RegValue& level, const RegValue& path);

private:
    TestSupport::RegistryValueGuard m_level;
    TestSupport::RegistryValueGuard m_path;
};

// One line of the log file, split into the fields of its header.
struct LogLine {
    std::wstring header;
    std::wstring baseName;
    DWORD processId = 0;
    DWORD threadId = 0;
    SYSTEMTIME time = {};  // wYear holds the two digits of the header
    std::wstring text;
};

// One line without its line end: the header's fields and the text after it; nullopt without a
// header.
std::optional<LogLine> ParseLine(const std::wstring& raw);

// The lines of a log file. Empty with *problem set when the file does not start with exactly one
// byte-order mark, or any line lacks its header or its CR LF.
std::vector<LogLine> ReadLogLines(const std::wstring& path, std::string* problem);

// The texts of the lines, in file order (any problem fails the calling test).
std::vector<std::wstring> ReadLogTexts(const std::wstring& path);

// Whether a named mutex exists (it may exist and deny access, which also counts).
bool MutexExists(const std::wstring& name);

// Local time as a count of milliseconds, for comparing a header's time with the clock.
uint64_t Milliseconds(const SYSTEMTIME& time);

std::wstring Repeat(size_t count);  // "abc...zabc..." of count characters

class RecordingWriter : public Logging::LogWriter {
public:
    struct Entry {
        int level;
        std::optional<std::wstring> header;
        std::optional<std::wstring> text;
    };
    void Write(const Logging::LogRecord& record) override;
    std::vector<Entry> entries;
};

// Collects what this thread passes to OutputDebugString, through a vectored handler that sees the
// debug-print exception before anything else does.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    const std::vector<std::wstring>& Lines() const { return m_lines; }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* pointers);

    static DebugOutputCapture* s_current;
    void* m_handler = nullptr;
    DWORD m_threadId;
    bool m_skipNarrowEcho = false;
    std::vector<std::wstring> m_lines;
};

}  // namespace LogTest
