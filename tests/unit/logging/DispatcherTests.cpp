// How the dispatcher formats a message (msvcrt printf semantics, a buffer that doubles up to 2560
// characters) and what the debugger-output writer makes of a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "foundation/logging/Logging.h"
#include "support/TestSupport.h"

namespace {

using Logging::LogDispatcher;
using LogTest::RecordingWriter;
using LogTest::Repeat;
using TestSupport::Narrow;

TEST(LogFormatting, ConversionsFollowMsvcrtWideSemantics)
{
    RecordingWriter recorder;
    LogDispatcher dispatcher(Logging::Log_Trace);
    dispatcher.AddWriter(&recorder);
    dispatcher.Write(Logging::Log_Detail, L"%s|%d|%u|%x|[0x%x]|%s|100%%", L"wide \u00e9\u4e2d", -5,
                     4294967295u, 0xbeefu, 0x80070005u, L"");
    ASSERT_EQ(recorder.entries.size(), 1u);
    EXPECT_EQ(recorder.entries[0].level, Logging::Log_Detail);
    EXPECT_EQ(recorder.entries[0].text.value_or(L"<none>"),
              L"wide \u00e9\u4e2d|-5|4294967295|beef|[0x80070005]||100%");
}

TEST(LogFormatting, TextIsWholeUpTo2559CharactersAndCutBeyond)
{
    // Lengths on either side of each size the formatting buffer passes through (10, 20, ... 1280,
    // 2560): a text that exactly fills a buffer leaves no room for its terminator.
    const size_t lengths[] = {0, 9, 10, 11, 19, 20, 639, 640, 1279, 1280, 1281, 2000, 2559, 2560, 2561, 3000};
    for (size_t length : lengths) {
        const std::wstring text = Repeat(length);
        const size_t expectedLength = std::min<size_t>(length, 2559);
        RecordingWriter recorder;
        LogDispatcher dispatcher(Logging::Log_Trace);
        dispatcher.AddWriter(&recorder);
        dispatcher.Write(Logging::Log_Info, L"%s", text.c_str());
        ASSERT_EQ(recorder.entries.size(), 1u) << length;
        EXPECT_EQ(Narrow(*recorder.entries[0].text), Narrow(text.substr(0, expectedLength)))
            << "a text of " << length << " characters";
    }
}

// Strings from outside (a client's language setting, a path, a name) reach the log through "%s":
// a control character among them is written as an escape, so that no value can end its line and
// forge another. Text around it, backslashes and other characters stay as they are.
TEST(LogFormatting, ControlCharactersOfTheTextAreWrittenAsEscapes)
{
    struct Case {
        const char* what;
        std::wstring value;
        std::wstring written;
    };
    const Case cases[] = {
        {"a forged line after CR LF", L"en\r\n[12/30/26 10:00:00.000] [WelkoUpdate][1:2]Service: forged",
         L"en\\r\\n[12/30/26 10:00:00.000] [WelkoUpdate][1:2]Service: forged"},
        {"LF alone", L"a\nb", L"a\\nb"},
        {"CR alone", L"a\rb", L"a\\rb"},
        {"tab", L"a\tb", L"a\\tb"},
        {"other C0 controls", std::wstring(L"\x01\x08\x0b\x0c\x1b[2J\x1f"),
         L"\\x01\\x08\\x0B\\x0C\\x1B[2J\\x1F"},
        {"DEL and C1 controls, NEL among them", L"\x7f\x80\x85\x9f", L"\\x7F\\x80\\x85\\x9F"},
        {"line and paragraph separators", L"a\u2028b\u2029c", L"a\\u2028b\\u2029c"},
        {"a path keeps its backslashes", L"C:\\Program Files\\Welko\\new.exe",
         L"C:\\Program Files\\Welko\\new.exe"},
        {"printable characters either side of the controls", L"\u00a0\u00e9\u4e2d\u00ff\u2027\u202a~ ",
         L"\u00a0\u00e9\u4e2d\u00ff\u2027\u202a~ "},
        {"empty", L"", L""},
    };
    for (const Case& c : cases) {
        RecordingWriter recorder;
        LogDispatcher dispatcher(Logging::Log_Trace);
        dispatcher.AddWriter(&recorder);
        dispatcher.Write(Logging::Log_Warning, L"Updater: invalid %s value [%s]", L"Language",
                         c.value.c_str());
        ASSERT_EQ(recorder.entries.size(), 1u) << c.what;
        EXPECT_EQ(Narrow(recorder.entries[0].text.value_or(L"<none>")),
                  Narrow(L"Updater: invalid Language value [" + c.written + L"]"))
            << c.what;
    }
}

// The escapes lengthen the text; it is still cut at 2559 characters, whole escapes before the cut.
TEST(LogFormatting, EscapedTextIsCutAt2559Characters)
{
    RecordingWriter recorder;
    LogDispatcher dispatcher(Logging::Log_Trace);
    dispatcher.AddWriter(&recorder);
    dispatcher.Write(Logging::Log_Info, L"%s", std::wstring(2000, L'\n').c_str());
    ASSERT_EQ(recorder.entries.size(), 1u);
    const std::wstring text = recorder.entries[0].text.value_or(L"");
    ASSERT_EQ(text.size(), 2559u);
    std::wstring expected;
    while (expected.size() < 2559) expected += L"\\n";
    expected.resize(2559);
    EXPECT_EQ(Narrow(text), Narrow(expected));
}

TEST(LogFormatting, OnlyLevelsUpToTheThresholdReachTheWriters)
{
    struct Case {
        int threshold;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {-2, {-2}},
        {1, {-2, -1, 0, 1}},
        {4, {-2, -1, 0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        RecordingWriter first;
        RecordingWriter second;
        LogDispatcher dispatcher(c.threshold);
        dispatcher.AddWriter(&first);
        dispatcher.AddWriter(&second);
        for (int level = -2; level <= 5; ++level) dispatcher.Write(level, L"%d", level);
        std::vector<int> reached;
        for (const auto& entry : first.entries) reached.push_back(entry.level);
        EXPECT_EQ(reached, c.expected) << "threshold " << c.threshold;
        EXPECT_EQ(second.entries.size(), first.entries.size()) << "every writer gets every message";
    }
}

TEST(DebugOutput, LineIsHeaderSpaceTextNewline)
{
    struct Case {
        const wchar_t* header;
        const wchar_t* text;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"[01/02/03 04:05:06.007] [svc][1:2]", L"BitsJob: started",
         L"[01/02/03 04:05:06.007] [svc][1:2] BitsJob: started\n"},
        {L"[h]", L"", L"[h] \n"},
    };
    for (const Case& c : cases) {
        LogTest::DebugOutputCapture capture;
        Logging::DebugOutputLogWriter writer;
        writer.Write(Logging::LogRecord{Logging::Log_Info, c.header, c.text});
        EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{c.expected}) << Narrow(c.expected);
    }
}

}  // namespace
