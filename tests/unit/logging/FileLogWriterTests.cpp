// The log file on disk: its byte layout, the named mutex that serialises appends between threads
// and processes, and what the writer does when that mutex cannot be had. Every wait is bounded.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "foundation/logging/Logging.h"
#include "platform/system/ScopedHolder.h"
#include "resources/Identifiers.h"
#include "support/TestSupport.h"

namespace {

using Logging::FileLogWriter;
using Logging::LogDispatcher;
using LogTest::ReadLogLines;
using LogTest::ReadLogTexts;
using LogTest::RecordingWriter;
using System::ScopedHandle;
using TestSupport::FileExists;
using TestSupport::Narrow;
using TestSupport::ReadFileBytes;
using TestSupport::ScratchFolder;

const DWORD kWaitMs = 10000;

std::vector<BYTE> Utf16Bytes(const std::wstring& text)
{
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(bytes, bytes + text.size() * sizeof(wchar_t));
}

std::vector<BYTE> Concat(std::vector<BYTE> first, const std::vector<BYTE>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void WriteBytes(const std::wstring& path, const std::vector<BYTE>& bytes)
{
    System::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid());
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

std::wstring Environment(const wchar_t* name)
{
    wchar_t value[1024] = {};
    const DWORD length = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    return (length > 0 && length < ARRAYSIZE(value)) ? value : L"";
}

// A thread that takes the named mutex and then either ends without releasing it (which abandons
// it) or holds it until Release.
class MutexHolder {
public:
    MutexHolder(const std::wstring& name, bool abandon)
        : m_acquired(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_release(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        m_thread = std::thread([this, name, abandon] {
            ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
            if (!mutex || ::WaitForSingleObject(mutex.Get(), kWaitMs) != WAIT_OBJECT_0) return;
            ::SetEvent(m_acquired.Get());
            if (abandon) return;
            ::WaitForSingleObject(m_release.Get(), kWaitMs);
            ::ReleaseMutex(mutex.Get());
        });
    }
    ~MutexHolder() { Join(); }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    bool WaitAcquired() { return ::WaitForSingleObject(m_acquired.Get(), kWaitMs) == WAIT_OBJECT_0; }
    void Release() { ::SetEvent(m_release.Get()); }
    void Join()
    {
        Release();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    ScopedHandle m_acquired;
    ScopedHandle m_release;
    std::thread m_thread;
};

TEST(LogFileFormat, MarkOnlyInANewFileAndLinesAppendedAfterOldOnes)
{
    const std::vector<BYTE> mark = {0xFF, 0xFE};
    const std::vector<BYTE> oldLine = Concat(mark, Utf16Bytes(L"[old] line\r\n"));
    struct Case {
        const char* name;
        std::optional<std::vector<BYTE>> initial;
        std::vector<BYTE> expectedStart;
    };
    const Case cases[] = {
        {"no file yet", std::nullopt, mark},
        {"file with a mark and an old line", oldLine, oldLine},
        {"empty file", std::vector<BYTE>{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::wstring path = scratch.File(L"format.log");
        if (c.initial) WriteBytes(path, *c.initial);
        std::vector<BYTE> expected = c.expectedStart;
        for (const wchar_t* text : {L"first writer", L"second writer"}) {
            RecordingWriter recorder;
            FileLogWriter writer(path);
            LogDispatcher dispatcher(Logging::Log_Trace);
            dispatcher.AddWriter(&writer);
            dispatcher.AddWriter(&recorder);
            dispatcher.Write(Logging::Log_Info, L"%s", text);
            ASSERT_EQ(recorder.entries.size(), 1u);
            expected = Concat(expected, Utf16Bytes(*recorder.entries[0].header + text + L"\r\n"));
        }
        EXPECT_EQ(ReadFileBytes(path), expected);
    }
}

TEST(LogFileFormat, LineIsHeaderThenTextThenCrLf)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"header.log");
    SYSTEMTIME before;
    ::GetLocalTime(&before);
    DWORD otherThreadId = 0;
    {
        FileLogWriter writer(path);
        LogDispatcher dispatcher(Logging::Log_Trace);
        dispatcher.AddWriter(&writer);
        dispatcher.Write(Logging::Log_Error, L"BitsJob: failed [0x%x]", 0x80004005u);
        std::thread other([&] {
            otherThreadId = ::GetCurrentThreadId();
            dispatcher.Write(Logging::Log_Trace, L"from another thread");
        });
        other.join();
    }
    SYSTEMTIME after;
    ::GetLocalTime(&after);

    std::string problem;
    const std::vector<LogTest::LogLine> lines = ReadLogLines(path, &problem);
    ASSERT_EQ(problem, "");
    struct Expected {
        std::wstring text;
        DWORD threadId;
    };
    const Expected expected[] = {{L"BitsJob: failed [0x80004005]", ::GetCurrentThreadId()},
                                 {L"from another thread", otherThreadId}};
    ASSERT_EQ(lines.size(), ARRAYSIZE(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(Narrow(lines[i].header));
        EXPECT_EQ(Narrow(lines[i].text), Narrow(expected[i].text)) << "text follows the header directly";
        EXPECT_EQ(lines[i].baseName, L"unit_logging") << "the executable's name without folder or extension";
        EXPECT_EQ(lines[i].processId, ::GetCurrentProcessId());
        EXPECT_EQ(lines[i].threadId, expected[i].threadId);
        SYSTEMTIME stamp = lines[i].time;
        stamp.wYear = static_cast<WORD>(before.wYear - before.wYear % 100 + stamp.wYear);
        EXPECT_LE(LogTest::Milliseconds(before), LogTest::Milliseconds(stamp))
            << "local time, month/day/year";
        EXPECT_LE(LogTest::Milliseconds(stamp), LogTest::Milliseconds(after));
    }
}

// A value that carries a line end and a header of its own stays inside its one line of the file.
TEST(LogFileFormat, ValueWithALineEndCannotForgeALine)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"forged.log");
    {
        FileLogWriter writer(path);
        LogDispatcher dispatcher(Logging::Log_Trace);
        dispatcher.AddWriter(&writer);
        dispatcher.Write(Logging::Log_Warning, L"Updater: invalid %s value [%s]", L"Language",
                         L"en\r\n[12/30/26 10:00:00.000] [WelkoUpdate][1:2]Service: forged");
    }
    EXPECT_EQ(ReadLogTexts(path),
              std::vector<std::wstring>{L"Updater: invalid Language value [en\\r\\n[12/30/26 10:00:00.000] "
                                        L"[WelkoUpdate][1:2]Service: forged]"});
}

TEST(LogFileFormat, MessageOf3000CharactersKeepsItsFirst2559)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"long.log");
    {
        FileLogWriter writer(path);
        LogDispatcher dispatcher(Logging::Log_Trace);
        dispatcher.AddWriter(&writer);
        dispatcher.Write(Logging::Log_Warning, L"%s", LogTest::Repeat(3000).c_str());
    }
    EXPECT_EQ(ReadLogTexts(path), std::vector<std::wstring>{LogTest::Repeat(2559)});
}

TEST(LogFileMutex, NameIsGlobalGuidAndThePathWithForwardSlashes)
{
    const std::wstring prefix = L"Global\\" WELKO_LOG_MUTEX_GUID_TEXT;
    GUID guid;
    ASSERT_EQ(prefix.size(), 7u + 38u);
    ASSERT_EQ(::CLSIDFromString(WELKO_LOG_MUTEX_GUID_TEXT, &guid), S_OK) << "a GUID in its brace form";
    struct Case {
        std::wstring path;
        std::wstring expectedSuffix;
    };
    const Case cases[] = {
        {L"C:\\Apps\\debug.log", L"C:/Apps/debug.log"},
        {L"C:/Apps/debug.log", L"C:/Apps/debug.log"},
        {L"\\\\server\\share\\Svc.LOG", L"//server/share/Svc.LOG"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Narrow(FileLogWriter::MutexNameForPath(c.path)), Narrow(prefix + c.expectedSuffix))
            << Narrow(c.path);

    struct Pair {
        std::wstring first;
        std::wstring second;
        bool same;
    };
    const Pair pairs[] = {
        {L"C:\\Apps\\debug.log", L"C:/Apps/debug.log", true},
        {L"C:\\Apps/debug.log", L"C:/Apps\\debug.log", true},
        {L"C:\\Apps\\debug.log", L"C:\\Apps\\Debug.log", false},
        {L"C:\\Apps\\debug.log", L"c:\\apps\\debug.log", false},
    };
    for (const Pair& p : pairs)
        EXPECT_EQ(FileLogWriter::MutexNameForPath(p.first) == FileLogWriter::MutexNameForPath(p.second),
                  p.same)
            << Narrow(p.first) << " vs " << Narrow(p.second);
}

// The mutex is shared with processes of other accounts: LocalSystem, administrators, interactive
// users, in that order, each with full access.
TEST(LogFileMutex, WriterHoldsTheNamedMutexWithItsAccessList)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"mutex.log");
    const std::wstring name = FileLogWriter::MutexNameForPath(path);
    {
        FileLogWriter writer(path);
        EXPECT_EQ(writer.MutexName(), name);
        EXPECT_TRUE(writer.HasMutex());
        EXPECT_TRUE(writer.HasFile());
        ScopedHandle mutex(::OpenMutexW(READ_CONTROL, FALSE, name.c_str()));
        ASSERT_TRUE(mutex.IsValid()) << "error " << ::GetLastError();
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(::GetSecurityInfo(mutex.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        System::ScopedLocalMem descriptorHolder(descriptor);
        const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                                WinInteractiveSid};
        ASSERT_NE(dacl, nullptr);
        ASSERT_EQ(dacl->AceCount, ARRAYSIZE(expected));
        for (DWORD i = 0; i < ARRAYSIZE(expected); ++i) {
            SCOPED_TRACE(i);
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            BYTE sid[SECURITY_MAX_SID_SIZE];
            DWORD sidSize = sizeof(sid);
            ASSERT_TRUE(::CreateWellKnownSid(expected[i], nullptr, sid, &sidSize));
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(ace->Header.AceFlags, 0);
            EXPECT_EQ(ace->Mask, static_cast<DWORD>(GENERIC_ALL));
            EXPECT_TRUE(::EqualSid(&ace->SidStart, sid));
        }
    }
    EXPECT_FALSE(LogTest::MutexExists(name)) << "the writer's handle was the last one";
}

TEST(LogFileMutex, MutexThatDeniesAccessTurnsFileLoggingOff)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"denied.log");
    // An empty access list grants nobody anything, not even the creator.
    SECURITY_DESCRIPTOR descriptor;
    ACL emptyDacl;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::InitializeAcl(&emptyDacl, sizeof(emptyDacl), ACL_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyDacl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
    ScopedHandle denying(::CreateMutexW(&attributes, FALSE, FileLogWriter::MutexNameForPath(path).c_str()));
    ASSERT_TRUE(denying.IsValid());

    FileLogWriter writer(path);
    EXPECT_FALSE(writer.HasMutex());
    EXPECT_FALSE(writer.HasFile());
    LogDispatcher dispatcher(Logging::Log_Trace);
    dispatcher.AddWriter(&writer);
    dispatcher.Write(Logging::Log_Error, L"nowhere to go");
    EXPECT_FALSE(FileExists(path));
}

TEST(LogFileMutex, MutexHeldAtCreationKeepsTheWriterFromItsFile)
{
    struct Case {
        const char* name;
        bool abandon;
        bool expectFile;
    };
    const Case cases[] = {
        {"held by another thread past the writer's 1000 ms wait", false, false},
        {"abandoned by a thread that ended holding it", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::wstring path = scratch.File(L"held.log");
        MutexHolder holder(FileLogWriter::MutexNameForPath(path), c.abandon);
        ASSERT_TRUE(holder.WaitAcquired());
        FileLogWriter writer(path);
        holder.Join();
        EXPECT_TRUE(writer.HasMutex());
        EXPECT_EQ(writer.HasFile(), c.expectFile);
        LogDispatcher dispatcher(Logging::Log_Trace);
        dispatcher.AddWriter(&writer);
        dispatcher.Write(Logging::Log_Info, L"after the holder let go");
        if (c.expectFile) {
            EXPECT_EQ(ReadLogTexts(path), std::vector<std::wstring>{L"after the holder let go"});
        } else {
            EXPECT_FALSE(FileExists(path)) << "no file for the writer's whole life";
        }
    }
}

TEST(LogFileMutex, MessageIsDroppedWhileAnotherThreadHoldsTheMutex)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"dropped.log");
    FileLogWriter writer(path);
    ASSERT_TRUE(writer.HasFile());
    LogDispatcher dispatcher(Logging::Log_Trace);
    dispatcher.AddWriter(&writer);
    dispatcher.Write(Logging::Log_Info, L"before");
    {
        MutexHolder holder(writer.MutexName(), false);
        ASSERT_TRUE(holder.WaitAcquired());
        dispatcher.Write(Logging::Log_Error, L"while held");
    }
    dispatcher.Write(Logging::Log_Info, L"after");
    EXPECT_EQ(ReadLogTexts(path), (std::vector<std::wstring>{L"before", L"after"}));
}

const int kChildLines = 500;
const wchar_t kChildPathVariable[] = L"WELKO_LOG_CHILD_PATH";
const wchar_t kChildTagVariable[] = L"WELKO_LOG_CHILD_TAG";
const wchar_t kChildSyncVariable[] = L"WELKO_LOG_CHILD_SYNC";

// One of the two writer processes that TwoProcessesAppendWholeLines starts from this executable.
TEST(LogFileSharing, ChildWriter)
{
    const std::wstring path = Environment(kChildPathVariable);
    if (path.empty()) GTEST_SKIP() << "runs only as a child of LogFileSharing.TwoProcessesAppendWholeLines";
    const std::wstring tag = Environment(kChildTagVariable);
    const std::wstring sync = Environment(kChildSyncVariable);
    ScopedHandle ready(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (sync + L"-ready").c_str()));
    ScopedHandle go(::OpenEventW(SYNCHRONIZE, FALSE, (sync + L"-go").c_str()));
    ASSERT_TRUE(ready.IsValid() && go.IsValid());
    ::ReleaseSemaphore(ready.Get(), 1, nullptr);
    // Both children open the file at the same moment: only one of them may add the mark.
    ASSERT_EQ(::WaitForSingleObject(go.Get(), 30000), WAIT_OBJECT_0);
    FileLogWriter writer(path);
    ASSERT_TRUE(writer.HasFile());
    LogDispatcher dispatcher(Logging::Log_Trace);
    dispatcher.AddWriter(&writer);
    for (int i = 0; i < kChildLines; ++i)
        dispatcher.Write(Logging::Log_Info, L"writer %s line %d", tag.c_str(), i);
}

TEST(LogFileSharing, TwoProcessesAppendWholeLines)
{
    ScratchFolder scratch;
    const std::wstring path = scratch.File(L"shared.log");
    const std::wstring sync = L"Local\\welko-log-sharing-" + std::to_wstring(::GetCurrentProcessId());
    ScopedHandle ready(::CreateSemaphoreW(nullptr, 0, 2, (sync + L"-ready").c_str()));
    ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, (sync + L"-go").c_str()));
    ASSERT_TRUE(ready.IsValid() && go.IsValid());
    wchar_t exe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::wstring command =
        L"\"" + std::wstring(exe) + L"\" --gtest_filter=LogFileSharing.ChildWriter --gtest_brief=1";

    const std::wstring tags[2] = {L"A", L"B"};
    TestSupport::ProcessResult results[2];
    std::thread children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = std::thread([&, i] {
            results[i] = TestSupport::RunProcess(command, 120000,
                                                 {std::wstring(kChildPathVariable) + L"=" + path,
                                                  std::wstring(kChildTagVariable) + L"=" + tags[i],
                                                  std::wstring(kChildSyncVariable) + L"=" + sync});
        });
    }
    const bool bothReady = ::WaitForSingleObject(ready.Get(), 60000) == WAIT_OBJECT_0 &&
                           ::WaitForSingleObject(ready.Get(), 60000) == WAIT_OBJECT_0;
    ::SetEvent(go.Get());
    for (std::thread& child : children) child.join();
    ASSERT_TRUE(bothReady) << "the children did not start";
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(results[i].finished) << "child " << i << " ran past its time limit";
        ASSERT_EQ(results[i].exitCode, 0u) << "child " << i;
    }

    std::string problem;
    const std::vector<LogTest::LogLine> lines = ReadLogLines(path, &problem);
    ASSERT_EQ(problem, "") << "one mark, and every line whole";
    ASSERT_EQ(lines.size(), 2u * kChildLines);
    static const std::wregex text(LR"(writer ([AB]) line (\d+))");
    std::map<std::wstring, int> nextIndex;
    std::map<std::wstring, DWORD> processOf;
    for (const LogTest::LogLine& line : lines) {
        std::wsmatch match;
        ASSERT_TRUE(std::regex_match(line.text, match, text))
            << "torn line: " << Narrow(line.header + line.text);
        const std::wstring tag = match.str(1);
        EXPECT_EQ(std::stoi(match.str(2)), nextIndex[tag]++) << "each process's lines in order, none lost";
        if (!processOf.count(tag)) processOf[tag] = line.processId;
        EXPECT_EQ(line.processId, processOf[tag]);
    }
    EXPECT_EQ(nextIndex[L"A"], kChildLines);
    EXPECT_EQ(nextIndex[L"B"], kChildLines);
    EXPECT_NE(processOf[L"A"], processOf[L"B"]);
}

}  // namespace
