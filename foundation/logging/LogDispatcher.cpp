#include <shlwapi.h>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <vector>

#include "foundation/logging/Logging.h"
#include "platform/system/LastError.h"

namespace Logging {

namespace {

// Formats with msvcrt's _vsnwprintf, which takes "%s" in a wide format as a wide string. Starts
// small and doubles up to kMaxMessageChars plus the terminator; a longer text is cut to fit.
std::wstring FormatText(const wchar_t* format, va_list args)
{
    std::vector<wchar_t> buffer(10);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int written = _vsnwprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        const bool fits = written >= 0 && static_cast<size_t>(written) < buffer.size();
        if (fits) return std::wstring(buffer.data(), static_cast<size_t>(written));
        if (buffer.size() > kMaxMessageChars) break;
        buffer.assign(std::min(buffer.size() * 2, kMaxMessageChars + 1), L'\0');
    }
    // The truncated text: every character but the last slot, which a terminated string needs.
    return std::wstring(buffer.data(), buffer.size() - 1);
}

// Whether a character could end or fake a line, or move the cursor, in a file viewer or a
// terminal: the C0 and C1 controls, DEL, and the two Unicode separators that editors break lines at.
bool IsControlCharacter(wchar_t ch)
{
    return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || ch == 0x2028 || ch == 0x2029;
}

// Messages carry strings from outside (a client's language setting, paths, names): one that held
// a line end could forge whole log lines. Every control character is written as an escape, so each
// message stays one line and keeps the code of what was there. Backslashes stay as they are: the
// paths that fill the log would read worse, and an escape cannot end a line.
void EscapeControlCharacters(std::wstring& text)
{
    size_t first = 0;
    while (first < text.size() && !IsControlCharacter(text[first])) ++first;
    if (first == text.size()) return;
    std::wstring escaped(text, 0, first);
    for (size_t i = first; i < text.size(); ++i) {
        const wchar_t ch = text[i];
        if (!IsControlCharacter(ch)) {
            escaped += ch;
            continue;
        }
        const wchar_t* named = ch == L'\r' ? L"\\r" : ch == L'\n' ? L"\\n" : ch == L'\t' ? L"\\t" : nullptr;
        if (named) {
            escaped += named;
            continue;
        }
        wchar_t code[8];
        _snwprintf(code, ARRAYSIZE(code), ch > 0xFF ? L"\\u%04X" : L"\\x%02X", ch);
        code[ARRAYSIZE(code) - 1] = L'\0';
        escaped += code;
    }
    // The escapes make the text longer; it is still cut where any text is.
    if (escaped.size() > kMaxMessageChars) escaped.resize(kMaxMessageChars);
    text.swap(escaped);
}

std::wstring ExecutableBaseName()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    ::PathStripPathW(path);
    ::PathRemoveExtensionW(path);
    return path;
}

}  // namespace

void LogWriter::Write(const LogRecord&) {}

void LogDispatcher::AddWriter(LogWriter* writer)
{
    m_writers.push_back(writer);
}

void LogDispatcher::RemoveWriter(LogWriter* writer)
{
    m_writers.erase(std::remove(m_writers.begin(), m_writers.end(), writer), m_writers.end());
}

void LogDispatcher::Write(int level, const wchar_t* format, ...)
{
    if (level > m_threshold) return;
    va_list args;
    va_start(args, format);
    WriteV(level, format, args);
    va_end(args);
}

void LogDispatcher::WriteV(int level, const wchar_t* format, va_list args)
{
    if (level > m_threshold) return;
    // Logging is invisible to its caller, down to the thread's last error.
    System::LastErrorPreserver keep;
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    wchar_t header[MAX_PATH + 64];
    _snwprintf(header, ARRAYSIZE(header), L"[%02d/%02d/%02d %02d:%02d:%02d.%03d] [%s][%u:%u]", now.wMonth,
               now.wDay, now.wYear % 100, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
               ExecutableBaseName().c_str(), ::GetCurrentProcessId(), ::GetCurrentThreadId());
    header[ARRAYSIZE(header) - 1] = L'\0';
    std::wstring text = FormatText(format ? format : L"", args);
    EscapeControlCharacters(text);
    const LogRecord record = {level, header, text.c_str()};
    for (LogWriter* writer : m_writers) writer->Write(record);
}

void DebugOutputLogWriter::Write(const LogRecord& record)
{
    std::wstring line = record.header ? record.header : L"";
    line += L' ';
    if (record.text) line += record.text;
    line += L'\n';
    ::OutputDebugStringW(line.c_str());
}

}  // namespace Logging
