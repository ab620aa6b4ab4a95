#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Messages.h"
#include "support/EventLogRecorder.h"
#include "service/ServiceModule.h"
#include "support/LogCapture.h"

using TestSupport::EventLogRecorder;

TEST(EventLog, ReportWithoutStringsPassesNoArrayAndClosesTheSource)
{
    EventLogRecorder recorder;
    _AtlModule.ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_STARTED, nullptr,
                                  0);
    const auto events = recorder.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ(CATEGORY_SERVICE, events[0].category);
    EXPECT_EQ(100u, events[0].eventId);
    EXPECT_TRUE(events[0].strings.empty());
    EXPECT_TRUE(events[0].stringsPointerNull);
    EXPECT_EQ(std::vector<std::wstring>{L"WelkoUpdate"}, recorder.SourceNames());
    EXPECT_EQ(0, recorder.OpenSources());
}

TEST(EventLog, InsertionStringsReachTheReport)
{
    EventLogRecorder recorder;
    const wchar_t* strings[] = {L"C:\\Temp\\WEL1.tmp"};
    _AtlModule.ReportServiceEvent(EVENTLOG_ERROR_TYPE, CATEGORY_UPDATER, MSG_INVALID_SIGNATURE, strings, 1);
    const auto events = recorder.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(200u, events[0].eventId);
    EXPECT_EQ(std::vector<std::wstring>{L"C:\\Temp\\WEL1.tmp"}, events[0].strings);
}

TEST(EventLog, FailedRegistrationLogsOnceAndReportsNothing)
{
    EventLogRecorder recorder;
    recorder.failRegister = true;
    const TestSupport::LogSince log;
    _AtlModule.ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_STOPPED, nullptr,
                                  0);
    EXPECT_EQ(0, recorder.ReportCalls());
    EXPECT_EQ(1u, log.Count(L"Service: failed to RegisterEventSource name=WelkoUpdate [0x5]"));
    EXPECT_EQ(1u, log.Count(L"Service: ")) << "exactly one line for the failure";
}

TEST(EventLog, FailedReportIsLoggedAndStillClosesTheSource)
{
    EventLogRecorder recorder;
    recorder.failReport = true;
    const TestSupport::LogSince log;
    const wchar_t* strings[] = {L"WelkoUpdate"};
    _AtlModule.ReportServiceEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SERVICE, MSG_SERVICE_IDLE_SHUTDOWN,
                                  strings, 1);
    EXPECT_EQ(0, recorder.OpenSources());
    EXPECT_EQ(1u, log.Count(L"Service: failed to ReportEvent type=4 category=1 message=103"));
}

TEST(EventLog, LogEventCutsTheTextTo255Characters)
{
    EventLogRecorder recorder;
    const std::wstring longText(300, L'x');
    _AtlModule.LogEvent(L"%s", longText.c_str());
    _AtlModule.LogEvent(L"Bad service request");
    const auto events = recorder.Events();
    ASSERT_EQ(2u, events.size());
    ASSERT_EQ(1u, events[0].strings.size());
    EXPECT_EQ(std::wstring(255, L'x'), events[0].strings[0]);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ(0, events[0].category);
    EXPECT_EQ(0u, events[0].eventId);
    EXPECT_EQ(std::vector<std::wstring>{L"Bad service request"}, events[1].strings);
    EXPECT_EQ(0, recorder.OpenSources());
}

TEST(EventLog, MessageTableHoldsTheTextsAndNoEntry102)
{
    struct Message {
        DWORD id;
        const wchar_t* text;
    };
    const Message kMessages[] = {
        {0, L"%1\r\n"},
        {1, L"Service Events\r\n"},
        {2, L"Updater Events\r\n"},
        {100, L"Service started.\r\n"},
        {101, L"Service stopped.\r\n"},
        {103, L"%1 service is shutting down due to idle timeout.\r\n"},
        {200, L"File %1 has invalid signature.\r\n"},
        {201, L"File %1 has invalid version.\r\n"},
    };
    for (const auto& m : kMessages) {
        wchar_t buffer[256] = {};
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, ::GetModuleHandleW(nullptr), m.id,
            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, ARRAYSIZE(buffer), nullptr);
        EXPECT_NE(0u, length) << "message " << m.id;
        EXPECT_STREQ(m.text, buffer) << "message " << m.id;
    }
    wchar_t buffer[256] = {};
    EXPECT_EQ(0u,
              ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(nullptr), 102, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               buffer, ARRAYSIZE(buffer), nullptr));
}

// An event viewer formats an entry with the event's insertion strings: event 0, which carries its
// whole text as its one string, reads as that text.
TEST(EventLog, EventZeroReadsAsItsInsertionString)
{
    DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(L"Bad service request")};
    wchar_t buffer[256] = {};
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                         ::GetModuleHandleW(nullptr), 0, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                         ARRAYSIZE(buffer), reinterpret_cast<va_list*>(strings));
    EXPECT_NE(0u, length) << "no entry 0: a viewer shows its \"description cannot be found\" text";
    EXPECT_STREQ(L"Bad service request\r\n", buffer);
}

// The entries as stored in the message table resource. FormatMessageW turns a bare LF into CR LF
// on the way out, so only the resource's own bytes show whether each entry ends in CR LF.
TEST(EventLog, MessageTableEntriesAreUnicodeAndEndInCrLf)
{
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC resource = ::FindResourceExW(module, RT_MESSAGETABLE, MAKEINTRESOURCEW(1),
                                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(nullptr, resource) << "no message table 1 in English (United States)";
    const DWORD size = ::SizeofResource(module, resource);
    const BYTE* data = static_cast<const BYTE*>(::LockResource(::LoadResource(module, resource)));
    ASSERT_NE(nullptr, data);
    ASSERT_GE(size, sizeof(MESSAGE_RESOURCE_DATA));
    const auto* table = reinterpret_cast<const MESSAGE_RESOURCE_DATA*>(data);

    // Entry text by id, as the resource holds it up to its terminating NUL.
    std::map<DWORD, std::wstring> entries;
    std::map<DWORD, WORD> flags;
    for (DWORD b = 0; b < table->NumberOfBlocks; ++b) {
        const MESSAGE_RESOURCE_BLOCK& block = table->Blocks[b];
        DWORD offset = block.OffsetToEntries;
        for (DWORD id = block.LowId; id <= block.HighId; ++id) {
            ASSERT_LE(offset + sizeof(MESSAGE_RESOURCE_ENTRY), size) << "entry " << id;
            const auto* entry = reinterpret_cast<const MESSAGE_RESOURCE_ENTRY*>(data + offset);
            ASSERT_LE(offset + entry->Length, size) << "entry " << id;
            ASSERT_GT(entry->Length, 4u) << "entry " << id;
            flags[id] = entry->Flags;
            const wchar_t* text = reinterpret_cast<const wchar_t*>(entry->Text);
            const size_t maxChars = (entry->Length - 4) / sizeof(wchar_t);
            entries[id] = std::wstring(text, std::find(text, text + maxChars, L'\0'));
            offset += entry->Length;
        }
    }

    const std::map<DWORD, std::wstring> expected = {
        {0, L"%1\r\n"},
        {1, L"Service Events\r\n"},
        {2, L"Updater Events\r\n"},
        {100, L"Service started.\r\n"},
        {101, L"Service stopped.\r\n"},
        {103, L"%1 service is shutting down due to idle timeout.\r\n"},
        {200, L"File %1 has invalid signature.\r\n"},
        {201, L"File %1 has invalid version.\r\n"},
    };
    for (const auto& [id, text] : expected) {
        ASSERT_EQ(1u, entries.count(id)) << "no entry " << id;
        EXPECT_EQ(MESSAGE_RESOURCE_UNICODE, flags[id]) << "entry " << id;
        EXPECT_EQ(text, entries[id]) << "entry " << id;
    }
    EXPECT_EQ(expected.size(), entries.size()) << "entries other than the eight (such as 102)";
}
