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
