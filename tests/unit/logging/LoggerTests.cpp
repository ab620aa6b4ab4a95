// The logger's settings from the real registry (HKLM\Software\Welko\Updater, 32-bit view) and
// what they let through to the log file and the debugger output. Each case builds a Logger of
// its own; the process's single instance is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "foundation/logging/Logging.h"
#include "support/TestSupport.h"

namespace {

using Logging::FileLogWriter;
using Logging::LogDispatcher;
using Logging::Logger;
using Logging::LogLevelNotSet;
using LogTest::DebugOutputCapture;
using LogTest::LogSettings;
using LogTest::RegValue;
using TestSupport::ExecutableFolder;
using TestSupport::FileExists;
using TestSupport::Narrow;
using TestSupport::ScratchFolder;

// Ascending, so the expected texts build up in the order the messages are written; 5 lies one
// above the highest ordinary threshold in the table.
const int kAllLevels[] = {-2, -1, 0, 1, 2, 3, 4, 5};

// Runs each registry value through a fresh logger, sends it messages at all the levels above, and
// compares the file and the debugger output with what the threshold should let through.
TEST(LoggerSettings, LogLevelDecidesThresholdAndWhatReachesBothWriters)
{
    struct Case {
        const char* name;
        RegValue logLevel;
        int givenLevel;
        int expectedLevel;
        bool expectedEnabled;
    };
    // LogLevel alone switches logging on: missing or 0 keeps it off even when a level is given,
    // while a given level replaces the threshold. The registry type does not matter, as the first
    // four bytes are read as a little-endian signed number. REG_SZ "12" is 31 00 32 00, hence
    // 0x00320031, and eight binary bytes starting 02 00 00 00 give 2. An empty string has just its
    // two-byte terminator and counts as 0.
    const Case cases[] = {
        {"LogLevel missing", RegValue::Missing(), LogLevelNotSet, 1, false},
        {"LogLevel 0", RegValue::Dword(0), LogLevelNotSet, 0, false},
        {"LogLevel 1", RegValue::Dword(1), LogLevelNotSet, 1, true},
        {"LogLevel 4", RegValue::Dword(4), LogLevelNotSet, 4, true},
        {"LogLevel 0xFFFFFFFF", RegValue::Dword(0xFFFFFFFF), LogLevelNotSet, -1, true},
        {"LogLevel 0xFFFFFFFE", RegValue::Dword(0xFFFFFFFE), LogLevelNotSet, -2, true},
        {"LogLevel 1, level 3 given", RegValue::Dword(1), 3, 3, true},
        {"LogLevel 4, level -2 given", RegValue::Dword(4), -2, -2, true},
        {"LogLevel missing, level 4 given", RegValue::Missing(), 4, 4, false},
        {"LogLevel 0, level 4 given", RegValue::Dword(0), 4, 4, false},
        {"REG_BINARY 04 00 00 00", RegValue::Binary({4, 0, 0, 0}), LogLevelNotSet, 4, true},
        {"REG_BINARY FE FF FF FF", RegValue::Binary({0xFE, 0xFF, 0xFF, 0xFF}), LogLevelNotSet, -2, true},
        {"REG_BINARY of 8 bytes", RegValue::Binary({2, 0, 0, 0, 9, 9, 9, 9}), LogLevelNotSet, 2, true},
        {"REG_SZ \"4\" (bytes 34 00 00 00)", RegValue::String(L"4"), LogLevelNotSet, 0x34, true},
        {"REG_SZ \"12\" (first bytes 31 00 32 00)", RegValue::String(L"12"), LogLevelNotSet, 0x00320031,
         true},
        {"REG_SZ empty (bytes 00 00)", RegValue::String(L""), LogLevelNotSet, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::wstring path = scratch.File(L"levels.log");
        const std::wstring mutexName = FileLogWriter::MutexNameForPath(path);
        // Must come before the logger is configured, so that it meets this case's values. LogPath
        // stays missing because the path is given as an argument.
        LogSettings settings(c.logLevel, RegValue::Missing());
        // Declared outside the inner block so the captured lines outlive the logger.
        DebugOutputCapture debugOutput;
        std::vector<std::wstring> expectedTexts;
        {
            // Confined to this block, so the logger is gone before the file is read back and
            // before a disabled case looks for a leftover mutex.
            Logger logger;
            logger.Configure(path.c_str(), c.givenLevel);
            EXPECT_EQ(logger.Level(), c.expectedLevel);
            EXPECT_EQ(logger.Enabled(), c.expectedEnabled);
            LogDispatcher* dispatcher = logger.GetDispatcher();
            EXPECT_EQ(dispatcher != nullptr, c.expectedEnabled);
            if (dispatcher) {
                EXPECT_EQ(dispatcher->Threshold(), c.expectedLevel);
                EXPECT_TRUE(LogTest::MutexExists(mutexName)) << "an active logger holds the file's mutex";
                for (int level : kAllLevels) {
                    dispatcher->Write(level, L"level %d", level);
                    // A message passes when its level is at or below the threshold: with -2 only
                    // "level -2" gets through, with 4 everything but 5, and with 0x34 all of them.
                    if (level <= c.expectedLevel) expectedTexts.push_back(L"level " + std::to_wstring(level));
                }
            }
        }
        if (!c.expectedEnabled) {
            // The scratch folder is new for each case, so a file found here could only come from
            // this logger.
            EXPECT_FALSE(FileExists(path)) << "a disabled logger touches no file";
            EXPECT_FALSE(LogTest::MutexExists(mutexName)) << "a disabled logger creates no mutex";
            EXPECT_TRUE(debugOutput.Lines().empty());
            continue;
        }
        std::string problem;
        const std::vector<LogTest::LogLine> lines = LogTest::ReadLogLines(path, &problem);
        ASSERT_EQ(problem, "");
        std::vector<std::wstring> fileTexts;
        std::vector<std::wstring> expectedDebugLines;
        // The expected debugger lines reuse the headers read from the file, so the two outputs
        // must agree on time, process and thread as well as text. They differ in the space after
        // the header and in ending with LF alone.
        for (const LogTest::LogLine& line : lines) {
            fileTexts.push_back(line.text);
            expectedDebugLines.push_back(line.header + L" " + line.text + L"\n");
        }
        EXPECT_EQ(fileTexts, expectedTexts);
        EXPECT_EQ(debugOutput.Lines(), expectedDebugLines)
            << "the debugger gets the same lines, one space apart";
    }
}

TEST(LoggerSettings, PathComesFromArgumentOrLogPathAgainstTheExecutableFolder)
{
    const std::wstring exe = ExecutableFolder();
    const std::wstring absolute = L"C:\\welko\\logs\\absolute.log";
    const std::wstring longest = L"C:\\" + std::wstring(256, L'a');  // 259 characters
    // With its terminator, a path of 259 characters just fills MAX_PATH (260). One character more
    // no longer counts as a usable LogPath, and the default debug.log is expected.
    const std::wstring tooLong = longest + L"b";
    // Short enough to be read from the registry, but too long once the executable's folder is put
    // in front; the logger then keeps it as it stands, still relative.
    const std::wstring relativeTooLong(259, L'r');
    struct Case {
        const char* name;
        RegValue logPath;
        std::wstring givenPath;
        std::wstring expectedPath;
    };
    // An empty argument leaves the choice to LogPath. A missing value and an empty one differ: the
    // first gives debug.log beside the executable, the second an empty path. Unlike LogLevel,
    // LogPath must be a string type, so a REG_DWORD falls back to the default.
    const Case cases[] = {
        {"LogPath missing", RegValue::Missing(), L"", exe + L"\\debug.log"},
        {"LogPath relative", RegValue::String(L"logs\\svc.log"), L"", exe + L"\\logs\\svc.log"},
        {"LogPath absolute", RegValue::String(absolute), L"", absolute},
        {"LogPath REG_EXPAND_SZ is not expanded", RegValue::String(L"%TEMP%\\w.log", REG_EXPAND_SZ), L"",
         exe + L"\\%TEMP%\\w.log"},
        {"LogPath empty", RegValue::String(L""), L"", L""},
        {"LogPath of 259 characters", RegValue::String(longest), L"", longest},
        {"LogPath of 260 characters", RegValue::String(tooLong), L"", exe + L"\\debug.log"},
        {"LogPath REG_DWORD", RegValue::Dword(7), L"", exe + L"\\debug.log"},
        {"relative LogPath too long to append", RegValue::String(relativeTooLong), L"", relativeTooLong},
        {"given relative path beats LogPath", RegValue::String(absolute), L"given.log", exe + L"\\given.log"},
        {"given absolute path", RegValue::String(L"other.log"), absolute, absolute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSettings settings(RegValue::Dword(4), c.logPath);
        Logger logger;
        logger.Configure(c.givenPath.c_str(), LogLevelNotSet);
        EXPECT_EQ(Narrow(logger.Path()), Narrow(c.expectedPath));
    }
}

TEST(LoggerSettings, RelativeLogPathCreatesTheFileBesideTheExecutable)
{
    // The process id keeps test programs running side by side off each other's file. Deleting that
    // name first means the line read back was written by this run.
    const std::wstring name = L"welko-log-test-" + std::to_wstring(::GetCurrentProcessId()) + L".log";
    const std::wstring expected = ExecutableFolder() + L"\\" + name;
    ::DeleteFileW(expected.c_str());
    {
        LogSettings settings(RegValue::Dword(2), RegValue::String(name));
        Logger logger;
        logger.Configure(L"", LogLevelNotSet);
        ASSERT_NE(logger.GetDispatcher(), nullptr);
        logger.GetDispatcher()->Write(Logging::Log_Info, L"beside the executable");
    }
    // Read after the inner block, when the logger has been destroyed and the registry values put
    // back.
    EXPECT_EQ(LogTest::ReadLogTexts(expected), std::vector<std::wstring>{L"beside the executable"});
    ::DeleteFileW(expected.c_str());
}

// A path whose file cannot be opened leaves the messages to the debugger output alone.
TEST(LoggerSettings, UnopenablePathLogsToTheDebuggerOnly)
{
    const std::wstring missingFolder = L"welko-missing-" + std::to_wstring(::GetCurrentProcessId());
    struct Case {
        const char* name;
        RegValue logPath;
        std::wstring expectedPath;
    };
    // The first path is made absolute but its folder does not exist; the second stays empty, so
    // there is no file to open at all.
    const Case cases[] = {
        {"relative path in a missing folder", RegValue::String(missingFolder + L"\\svc.log"),
         ExecutableFolder() + L"\\" + missingFolder + L"\\svc.log"},
        {"empty LogPath", RegValue::String(L""), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSettings settings(RegValue::Dword(4), c.logPath);
        DebugOutputCapture debugOutput;
        Logger logger;
        logger.Configure(L"", LogLevelNotSet);
        ASSERT_EQ(Narrow(logger.Path()), Narrow(c.expectedPath));
        LogDispatcher* dispatcher = logger.GetDispatcher();
        ASSERT_NE(dispatcher, nullptr);
        dispatcher->Write(Logging::Log_Error, L"failed [0x%x]", 0x80070003u);

        // A second writer on the same path, built while the logger is alive, shows the state the
        // logger cannot: the mutex is obtained even though the file did not open.
        FileLogWriter writer(logger.Path());
        EXPECT_TRUE(writer.HasMutex());
        EXPECT_FALSE(writer.HasFile());
        // Counted after the extra writer was built, so its failed open must not print to the
        // debugger either. Stopping here on a mismatch also protects the index below.
        ASSERT_EQ(debugOutput.Lines().size(), 1u);
        const std::optional<LogTest::LogLine> line = LogTest::ParseLine(debugOutput.Lines()[0]);
        ASSERT_TRUE(line.has_value()) << Narrow(debugOutput.Lines()[0]);
        // ParseLine keeps everything after the header, so the debugger's separating space and
        // closing LF are part of the text.
        EXPECT_EQ(Narrow(line->text), " failed [0x80070003]\n");
        EXPECT_FALSE(FileExists(ExecutableFolder() + L"\\" + missingFolder)) << "the folder is not created";
    }
}

}  // namespace
