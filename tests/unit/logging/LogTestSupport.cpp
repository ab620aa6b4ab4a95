/*
 * Applies a test's registry log settings, reads log output back into checked pieces, and records
 * what reaches a writer or the debugger. ReadLogLines tests the raw bytes first, then decodes
 * them, cuts at CR LF and hands each piece to ParseLine; ReadLogTexts turns a reported problem
 * into a test failure. DebugOutputCapture and its exception handler meet through one static
 * pointer, so one capture can be live at a time.
 */
#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace LogTest {

const wchar_t kSettingsKey[] = L"Software\\Welko\\Updater";

LogSettings::LogSettings(const RegValue& level, const RegValue& path)
    : m_level(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogLevel"),
      m_path(HKEY_LOCAL_MACHINE, kSettingsKey, L"LogPath")
{
    TestSupport::ApplyRegValue(m_level, level);
    TestSupport::ApplyRegValue(m_path, path);
}

std::optional<LogLine> ParseLine(const std::wstring& raw)
{
    // The caret ties the search to the start of the line, and whatever follows the header is left
    // unchecked. "[03/07/24 09:05:01.042] [svc][12:34] up" gives month 3, day 7, year 24, process
    // 12, thread 34 and the text " up", leading space included.
    static const std::wregex header(
        LR"(^\[(\d{2})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\] \[([^\]]*)\]\[(\d+):(\d+)\])");
    std::wsmatch match;
    if (!std::regex_search(raw, match, header)) return std::nullopt;
    LogLine line;
    line.header = match.str(0);
    auto number = [&](int group) { return static_cast<WORD>(std::stoul(match.str(group))); };
    line.time.wMonth = number(1);
    line.time.wDay = number(2);
    line.time.wYear = number(3);
    line.time.wHour = number(4);
    line.time.wMinute = number(5);
    line.time.wSecond = number(6);
    line.time.wMilliseconds = number(7);
    line.baseName = match.str(8);
    line.processId = std::stoul(match.str(9));
    line.threadId = std::stoul(match.str(10));
    line.text = raw.substr(line.header.size());
    return line;
}

// Writes *problem only on failure, so the caller passes an empty string and reads it afterwards. A
// failure also drops the lines already parsed.
std::vector<LogLine> ReadLogLines(const std::wstring& path, std::string* problem)
{
    const std::vector<BYTE> bytes = TestSupport::ReadFileBytes(path);
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) {
        *problem = "no byte-order mark at the start (" + std::to_string(bytes.size()) + " bytes)";
        return {};
    }
    if (bytes.size() % 2 != 0) {
        *problem = "odd byte count " + std::to_string(bytes.size());
        return {};
    }
    const std::wstring content = TestSupport::ReadUtf16File(path);
    // Depends on ReadUtf16File leaving out the leading mark; a mark found here then means one was
    // written again further in.
    if (content.find(L'\xFEFF') != std::wstring::npos) {
        *problem = "a second byte-order mark inside the file";
        return {};
    }
    std::vector<LogLine> lines;
    size_t start = 0;
    // For "A\r\nB\r\n" start would go 0, 3, 6 and stop at the size. A file holding just the mark
    // yields no lines and no problem, while a blank line fails in ParseLine.
    while (start < content.size()) {
        const size_t end = content.find(L"\r\n", start);
        if (end == std::wstring::npos) {
            *problem = "last line has no CR LF: " + TestSupport::Narrow(content.substr(start));
            return {};
        }
        const std::wstring raw = content.substr(start, end - start);
        start = end + 2;
        const std::optional<LogLine> line = ParseLine(raw);
        if (!line) {
            *problem = "line without a header: " + TestSupport::Narrow(raw);
            return {};
        }
        lines.push_back(*line);
    }
    return lines;
}

std::vector<std::wstring> ReadLogTexts(const std::wstring& path)
{
    std::string problem;
    std::vector<std::wstring> texts;
    for (const LogLine& line : ReadLogLines(path, &problem)) texts.push_back(line.text);
    EXPECT_EQ(problem, "") << "log file " << TestSupport::Narrow(path);
    return texts;
}

bool MutexExists(const std::wstring& name)
{
    // OpenMutexW never creates the mutex, so asking cannot make the answer true.
    System::ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    return mutex.IsValid() || ::GetLastError() == ERROR_ACCESS_DENIED;
}

uint64_t Milliseconds(const SYSTEMTIME& time)
{
    FILETIME file = {};
    ::SystemTimeToFileTime(&time, &file);
    // FILETIME counts 100-nanosecond units, 10000 to the millisecond. Years before 1601 do not
    // convert, so a two-digit header year needs its century added first.
    return ((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime) / 10000;
}

std::wstring Repeat(size_t count)
{
    std::wstring text(count, L'\0');
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<wchar_t>(L'a' + i % 26);
    return text;
}

void RecordingWriter::Write(const Logging::LogRecord& record)
{
    Entry entry{record.level, std::nullopt, std::nullopt};
    // A null pointer stays nullopt, which lets a test tell it from an empty string.
    if (record.header) entry.header = record.header;
    if (record.text) entry.text = record.text;
    entries.push_back(entry);
}

DebugOutputCapture* DebugOutputCapture::s_current = nullptr;

DebugOutputCapture::DebugOutputCapture() : m_threadId(::GetCurrentThreadId())
{
    // Set before the handler is registered, because the static Handler finds its object through
    // this pointer.
    s_current = this;
    m_handler = ::AddVectoredExceptionHandler(1, &DebugOutputCapture::Handler);
}

DebugOutputCapture::~DebugOutputCapture()
{
    ::RemoveVectoredExceptionHandler(m_handler);
    s_current = nullptr;
}

LONG CALLBACK DebugOutputCapture::Handler(EXCEPTION_POINTERS* pointers)
{
    DebugOutputCapture* self = s_current;
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    // A vectored handler is called for exceptions on all threads of the process; those of other
    // threads are passed on unrecorded.
    if (!self || self->m_threadId != ::GetCurrentThreadId()) return EXCEPTION_CONTINUE_SEARCH;
    // Wine hands every debug string on in its narrow form; newer Windows raises the wide form
    // first and then, with no debugger to take it, the narrow copy of the same string.
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C && record->NumberParameters >= 2) {
        self->m_lines.push_back(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]));
        self->m_skipNarrowEcho = true;
    } else if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
        if (!self->m_skipNarrowEcho) {
            const char* narrow = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
            // With -1 the length includes the terminator: "abc" gives 4, so the string is sized to
            // 3. An empty string gives 1 and needs no second call.
            const int length = ::MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
            std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
            if (length > 1) ::MultiByteToWideChar(CP_ACP, 0, narrow, -1, &wide[0], length);
            self->m_lines.push_back(wide);
        }
        self->m_skipNarrowEcho = false;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace LogTest
