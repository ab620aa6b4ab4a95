// The download record against the real registry (HKLM\Software\Welko\Updater, 32-bit view): what
// Load makes of the values it finds, what Save writes and when it writes nothing, and the lock held
// while a failure is logged. Each case restores the three values it touches; the debug log of this
// process goes to a file beside the executable so that the failure lines can be read back.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/Logging.h"
#include "jobs/DownloadJobRecord.h"
#include "platform/system/ScopedHolder.h"
#include "support/FixedIds.h"
#include "support/LogCapture.h"
#include "support/RegValue.h"
#include "support/TestSupport.h"
#include "support/TestThread.h"

namespace {

using TestSupport::RegistryValueGuard;
using TestSupport::RegValue;
using TestSupport::TestThread;

const wchar_t* const kKey = DownloadJobRecord::kKeyPath;
const GUID kJobId = TestIds::kSampleJobId;
const auto& kJobIdText = TestIds::kSampleJobIdText;  // an array: sizeof is the text and its NUL
const auto& kNullIdText = TestIds::kNoJobIdText;
// What a record holds before Load in the load cases, to show what Load replaces and what it keeps.
const GUID kOldJobId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const wchar_t kOldFile[] = L"C:\\old\\WEL1.tmp";
const HRESULT kOldError = E_FAIL;
const HRESULT kAccessDenied = E_ACCESSDENIED;  // 0x80070005

const HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);  // 0x8007000D
const HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);        // 0x800700EA

RegValue ReadValue(const wchar_t* name)
{
    return TestSupport::ReadRegValue(HKEY_LOCAL_MACHINE, kKey, name);
}

// The three record values, each put back as it was when the object goes.
class RecordValues {
public:
    RecordValues()
        : m_jobId(HKEY_LOCAL_MACHINE, kKey, L"BitsJobId"),
          m_file(HKEY_LOCAL_MACHINE, kKey, L"BitsJobFile"),
          m_error(HKEY_LOCAL_MACHINE, kKey, L"BitsJobError")
    {
    }
    void Set(const RegValue& jobId, const RegValue& file, const RegValue& error)
    {
        TestSupport::ApplyRegValue(m_jobId, jobId);
        TestSupport::ApplyRegValue(m_file, file);
        TestSupport::ApplyRegValue(m_error, error);
    }

private:
    RegistryValueGuard m_jobId;
    RegistryValueGuard m_file;
    RegistryValueGuard m_error;
};

const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_jobs_record.log");

// The texts of the "BitsJob: " lines that reach the log file after log was made.
std::vector<std::wstring> BitsJobLines(const TestSupport::LogSince& log)
{
    std::vector<std::wstring> texts;
    for (const std::wstring& line : log.Texts()) {
        const size_t text = line.find(L"BitsJob: ");
        if (text != std::wstring::npos) texts.push_back(line.substr(text));
    }
    return texts;
}

std::string GuidText(const GUID& guid)
{
    wchar_t text[39] = {};
    ::StringFromGUID2(guid, text, ARRAYSIZE(text));
    return TestSupport::Narrow(text);
}

std::string Hex(HRESULT hr)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

std::wstring Chars(size_t count, wchar_t ch = L'x')
{
    return std::wstring(count, ch);
}

TEST(DownloadJobRecordLoad, RegistryValuesAndWhatLoadReturnsAndLeaves)
{
    struct Case {
        const char* name;
        RegValue jobId, file, error;
        HRESULT expectedHr;
        GUID expectedJobId;
        std::wstring expectedFile;
        HRESULT expectedError;
        std::vector<std::wstring> expectedLog;
    };
    const std::wstring longPath = L"C:\\" + Chars(256);  // 259 characters: fits with its NUL
    const RegValue id = RegValue::String(kJobIdText);
    const RegValue file = RegValue::String(L"C:\\Windows\\Temp\\WEL1A2B.tmp");
    const RegValue error = RegValue::Dword(0x80070005);
    // (A REG_SZ without its NUL cannot be made here: Wine's RegSetValueEx adds one.)
    const std::wstring oddId = std::wstring(kJobIdText) + L'\0';  // the id, its NUL and one byte more
    const std::wstring fileWithTail(L"C:\\a.tmp\0junk", 13);
    const wchar_t failedId[] = L"BitsJob: failed to read BitsJobId [0x8007000d]";
    const wchar_t failedFile[] = L"BitsJob: failed to read BitsJobFile [0x8007000d]";
    const wchar_t failedError[] = L"BitsJob: failed to read BitsJobError [0x8007000d]";
    const RegValue missing = RegValue::Missing();
    const Case cases[] = {
        {"all three missing: no job, no file, the error as it was",
         missing,
         missing,
         missing,
         S_OK,
         GUID_NULL,
         L"",
         kOldError,
         {}},
        {"all three present",
         id,
         file,
         error,
         S_OK,
         kJobId,
         L"C:\\Windows\\Temp\\WEL1A2B.tmp",
         kAccessDenied,
         {}},
        {"BitsJobId in lower case inside braces",
         RegValue::String(L"{6b29fc40-ca47-1067-b31d-00dd010662da}"),
         file,
         error,
         S_OK,
         kJobId,
         L"C:\\Windows\\Temp\\WEL1A2B.tmp",
         kAccessDenied,
         {}},
        {"REG_EXPAND_SZ values are read and not expanded",
         RegValue::String(kJobIdText, REG_EXPAND_SZ),
         RegValue::String(L"%TEMP%\\WEL1.tmp", REG_EXPAND_SZ),
         error,
         S_OK,
         kJobId,
         L"%TEMP%\\WEL1.tmp",
         kAccessDenied,
         {}},
        {"BitsJobError 0",
         id,
         file,
         RegValue::Dword(0),
         S_OK,
         kJobId,
         L"C:\\Windows\\Temp\\WEL1A2B.tmp",
         0,
         {}},
        {"BitsJobFile empty", id, RegValue::String(L""), error, S_OK, kJobId, L"", kAccessDenied, {}},
        {"BitsJobFile of 259 characters fits",
         id,
         RegValue::String(longPath),
         error,
         S_OK,
         kJobId,
         longPath,
         kAccessDenied,
         {}},
        {"BitsJobFile holding a NUL: the text up to it",
         id,
         RegValue::Raw(REG_SZ, fileWithTail.c_str(), (fileWithTail.size() + 1) * sizeof(wchar_t)),
         error,
         S_OK,
         kJobId,
         L"C:\\a.tmp",
         kAccessDenied,
         {}},
        {"BitsJobId without braces",
         RegValue::String(L"6B29FC40-CA47-1067-B31D-00DD010662DA"),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId a ProgID that CLSIDFromString alone would resolve",
         RegValue::String(L"Scripting.FileSystemObject"),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId garbage in braces",
         RegValue::String(L"{not a job id}"),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId with text after the closing brace",
         RegValue::String(std::wstring(kJobIdText) + L"x"),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId empty",
         RegValue::String(L""),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId of 63 characters fits the buffer, is no GUID",
         RegValue::String(std::wstring(kJobIdText) + Chars(25, L' ')),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId of 64 characters does not fit",
         RegValue::String(std::wstring(kJobIdText) + Chars(26, L' ')),
         file,
         error,
         kMoreData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {L"BitsJob: failed to read BitsJobId [0x800700ea]"}},
        {"BitsJobId of type REG_DWORD",
         RegValue::Dword(1),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId as REG_BINARY of the text",
         RegValue::Raw(REG_BINARY, kJobIdText, sizeof(kJobIdText)),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobId of an odd number of bytes",
         RegValue::Raw(REG_SZ, oddId.c_str(), sizeof(kJobIdText) + 1),
         file,
         error,
         kInvalidData,
         GUID_NULL,
         kOldFile,
         kOldError,
         {failedId}},
        {"BitsJobFile of 260 characters does not fit",
         id,
         RegValue::String(longPath + L"x"),
         error,
         kMoreData,
         kJobId,
         kOldFile,
         kOldError,
         {L"BitsJob: failed to read BitsJobFile [0x800700ea]"}},
        {"BitsJobFile of type REG_DWORD",
         id,
         RegValue::Dword(1),
         error,
         kInvalidData,
         kJobId,
         kOldFile,
         kOldError,
         {failedFile}},
        {"BitsJobError of type REG_SZ that fits in 4 bytes: the error is kept",
         id,
         file,
         RegValue::String(L"1"),
         kInvalidData,
         kJobId,
         L"C:\\Windows\\Temp\\WEL1A2B.tmp",
         kOldError,
         {failedError}},
        {"BitsJobError of type REG_SZ longer than 4 bytes",
         id,
         file,
         RegValue::String(L"12345"),
         kMoreData,
         kJobId,
         L"C:\\Windows\\Temp\\WEL1A2B.tmp",
         kOldError,
         {L"BitsJob: failed to read BitsJobError [0x800700ea]"}},
        {"BitsJobError of type REG_BINARY, 4 bytes",
         id,
         file,
         RegValue::Raw(REG_BINARY, "\x05\0\0\0", 4),
         kInvalidData,
         kJobId,
         L"C:\\Windows\\Temp\\WEL1A2B.tmp",
         kOldError,
         {failedError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordValues values;
        values.Set(c.jobId, c.file, c.error);
        TestSupport::LogSince log;
        DownloadJobRecord record;
        record.SetJobId(kOldJobId);
        record.SetFile(kOldFile);
        record.SetError(kOldError);

        const HRESULT hr = record.Load();

        EXPECT_EQ(Hex(hr), Hex(c.expectedHr));
        EXPECT_EQ(GuidText(record.GetJobId()), GuidText(c.expectedJobId));
        EXPECT_EQ(TestSupport::Narrow(record.GetFile()), TestSupport::Narrow(c.expectedFile));
        EXPECT_EQ(Hex(record.GetError()), Hex(c.expectedError));
        EXPECT_EQ(BitsJobLines(log), c.expectedLog);
        // Never loaded: its destructor must write nothing back over the case's values.
        EXPECT_FALSE(record.IsLoaded());
    }
}

// The whole key moved aside for the life of the object and put back afterwards: other suites keep
// settings and subkeys of their own in it.
class KeyMovedAside {
public:
    KeyMovedAside()
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBackup);
        System::ScopedRegKey key;
        System::ScopedRegKey backup;
        m_moved = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, key.Receive()) == ERROR_SUCCESS &&
                  ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBackup, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    backup.Receive(), nullptr) == ERROR_SUCCESS &&
                  ::RegCopyTreeW(key.Get(), nullptr, backup.Get()) == ERROR_SUCCESS;
        key.Close();
        if (m_moved) m_moved = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey) == ERROR_SUCCESS;
    }
    ~KeyMovedAside()
    {
        if (!m_moved) return;
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
        System::ScopedRegKey key;
        System::ScopedRegKey backup;
        const bool restored =
            ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Receive(),
                              nullptr) == ERROR_SUCCESS &&
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBackup, 0, KEY_READ, backup.Receive()) == ERROR_SUCCESS &&
            ::RegCopyTreeW(backup.Get(), nullptr, key.Get()) == ERROR_SUCCESS;
        EXPECT_TRUE(restored) << "the key could not be put back; its copy stays under the backup key";
        backup.Close();
        if (restored) ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBackup);
    }
    KeyMovedAside(const KeyMovedAside&) = delete;
    KeyMovedAside& operator=(const KeyMovedAside&) = delete;

    bool Moved() const { return m_moved; }

private:
    static constexpr wchar_t kBackup[] = L"Software\\Welko\\UpdaterMovedAsideByTest";
    bool m_moved = false;
};

// The first Load on a machine without the key makes the key and finds an empty record.
TEST(DownloadJobRecordLoad, MissingKeyIsMadeAndTheRecordIsEmpty)
{
    KeyMovedAside aside;
    ASSERT_TRUE(aside.Moved());
    ASSERT_FALSE(TestSupport::RegKeyExists(HKEY_LOCAL_MACHINE, kKey));

    DownloadJobRecord record;
    EXPECT_EQ(Hex(record.Load()), Hex(S_OK));
    EXPECT_TRUE(TestSupport::RegKeyExists(HKEY_LOCAL_MACHINE, kKey)) << "Load makes the key";
    EXPECT_EQ(GuidText(record.GetJobId()), GuidText(GUID_NULL));
    EXPECT_EQ(record.GetFile(), L"");
    EXPECT_EQ(Hex(record.GetError()), Hex(S_OK));
}

// Values that no save of the record could write, so that any write shows.
const RegValue kSentinelId = RegValue::String(L"sentinel id");
const RegValue kSentinelFile = RegValue::String(L"sentinel file");
const RegValue kSentinelError = RegValue::Dword(7);

TEST(DownloadJobRecordSave, NothingToWriteGivesSFalseAndWritesNothing)
{
    struct Case {
        const char* name;
        std::function<void(DownloadJobRecord&)> before;
    };
    const Case cases[] = {
        {"never loaded, unchanged", [](DownloadJobRecord&) {}},
        {"never loaded, changed",
         [](DownloadJobRecord& r) {
             r.SetJobId(kJobId);
             r.SetFile(L"C:\\new.tmp");
             r.SetError(E_FAIL);
         }},
        {"loaded, unchanged", [](DownloadJobRecord& r) { r.SetLoaded(); }},
        {"loaded and saved, unchanged since",
         [](DownloadJobRecord& r) {
             r.SetLoaded();
             r.SetError(E_FAIL);
             EXPECT_EQ(Hex(r.Save()), Hex(S_OK)) << "the first save writes";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordValues values;
        values.Set(RegValue::Missing(), RegValue::Missing(), RegValue::Missing());
        DownloadJobRecord record;
        c.before(record);
        values.Set(kSentinelId, kSentinelFile, kSentinelError);

        EXPECT_EQ(Hex(record.Save()), Hex(S_FALSE));
        EXPECT_EQ(ReadValue(L"BitsJobId"), kSentinelId);
        EXPECT_EQ(ReadValue(L"BitsJobFile"), kSentinelFile);
        EXPECT_EQ(ReadValue(L"BitsJobError"), kSentinelError);
    }
}

// What the registry holds after a save: all three values, whatever changed, in their exact form.
// The clearing rows are what Complete and Cancel of the download job do to the record.
TEST(DownloadJobRecordSave, WritesExactlyTheThreeValues)
{
    struct Case {
        const char* name;
        RegValue jobId, file, error;  // before the load
        std::function<void(DownloadJobRecord&)> change;
        std::wstring expectedJobId, expectedFile;
        DWORD expectedError;
    };
    const RegValue missing = RegValue::Missing();
    const std::wstring tempFile = L"C:\\Windows\\Temp\\WEL1A2B.tmp";
    const Case cases[] = {
        {"a new job recorded on an empty record", missing, missing, missing,
         [&](DownloadJobRecord& r) {
             r.SetJobId(kJobId);
             r.SetFile(tempFile);
         },
         kJobIdText, tempFile, 0},
        {"a worker failure: the loaded id and file are written back with it, the id in upper case",
         RegValue::String(L"{6b29fc40-ca47-1067-b31d-00dd010662da}"), RegValue::String(tempFile), missing,
         [](DownloadJobRecord& r) { r.SetError(static_cast<HRESULT>(0x80040202)); }, kJobIdText, tempFile,
         0x80040202},
        {"a failure code with the sign bit is kept whole", missing, missing, missing,
         [](DownloadJobRecord& r) { r.SetError(static_cast<HRESULT>(0xFFFFFFFF)); }, kNullIdText, L"",
         0xFFFFFFFF},
        {"Complete after a download: no id (all zeros in braces), empty file, error 0",
         RegValue::String(kJobIdText), RegValue::String(tempFile), RegValue::Dword(0),
         [](DownloadJobRecord& r) {
             r.SetJobId(GUID_NULL);
             r.SetFile(L"");
         },
         kNullIdText, L"", 0},
        {"Cancel of a recorded job after a worker failure: all cleared", RegValue::String(kJobIdText),
         RegValue::String(tempFile), RegValue::Dword(0x80040202),
         [](DownloadJobRecord& r) {
             r.SetError(0);
             r.SetJobId(GUID_NULL);
             r.SetFile(L"");
         },
         kNullIdText, L"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordValues values;
        values.Set(c.jobId, c.file, c.error);
        DownloadJobRecord record;
        ASSERT_EQ(Hex(record.Load()), Hex(S_OK));
        record.SetLoaded();
        c.change(record);

        EXPECT_EQ(Hex(record.Save()), Hex(S_OK));
        EXPECT_EQ(ReadValue(L"BitsJobId"), RegValue::String(c.expectedJobId));
        EXPECT_EQ(ReadValue(L"BitsJobFile"), RegValue::String(c.expectedFile));
        EXPECT_EQ(ReadValue(L"BitsJobError"), RegValue::Dword(c.expectedError));
        EXPECT_EQ(Hex(record.Save()), Hex(S_FALSE)) << "a successful save leaves nothing dirty";

        DownloadJobRecord reloaded;
        EXPECT_EQ(Hex(reloaded.Load()), Hex(S_OK)) << "what Save writes, Load reads";
        EXPECT_EQ(GuidText(reloaded.GetJobId()), GuidText(record.GetJobId()));
        EXPECT_EQ(reloaded.GetFile(), record.GetFile());
        EXPECT_EQ(Hex(reloaded.GetError()), Hex(record.GetError()));
    }
}

// Load reads the fields but leaves a change made before it pending; the destruction of a loaded,
// dirty record writes it.
TEST(DownloadJobRecordSave, LoadKeepsDirtAndDestructionSavesIt)
{
    RecordValues values;
    values.Set(RegValue::String(kJobIdText), RegValue::String(L"C:\\a.tmp"), RegValue::Dword(5));
    {
        DownloadJobRecord record;
        record.SetError(E_FAIL);
        ASSERT_EQ(Hex(record.Load()), Hex(S_OK));
        record.SetLoaded();
        EXPECT_EQ(Hex(record.GetError()), Hex(5)) << "Load replaces the field";
        values.Set(kSentinelId, kSentinelFile, kSentinelError);
    }
    EXPECT_EQ(ReadValue(L"BitsJobId"), RegValue::String(kJobIdText)) << "written when the record went";
    EXPECT_EQ(ReadValue(L"BitsJobFile"), RegValue::String(L"C:\\a.tmp"));
    EXPECT_EQ(ReadValue(L"BitsJobError"), RegValue::Dword(5));
}

TEST(DownloadJobRecordInstance, OneRecordPerProcessStartingEmpty)
{
    DownloadJobRecord& instance = DownloadJobRecord::Instance();
    EXPECT_EQ(&instance, &DownloadJobRecord::Instance());
    EXPECT_FALSE(instance.IsLoaded());
    EXPECT_EQ(GuidText(instance.GetJobId()), GuidText(GUID_NULL));
    EXPECT_EQ(instance.GetFile(), L"");
    EXPECT_EQ(Hex(instance.GetError()), Hex(S_OK));
}

// A failing Load logs while it holds the record lock. Other threads at the same time use the
// record's fields and log on their own; every thread must finish, and every failure line arrive.
TEST(DownloadJobRecordLock, HeldWhileLoggingWithoutDeadlock)
{
    RecordValues values;
    values.Set(RegValue::String(kJobIdText), RegValue::String(L"C:\\a.tmp"), RegValue::String(L"1"));
    TestSupport::LogSince log;
    DownloadJobRecord record;
    const int kRounds = 25;
    LONG failedLoads = 0;
    LONG fieldRounds = 0;
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < 2; ++t) {
            threads.push_back(std::make_unique<TestThread>([&] {
                for (int i = 0; i < kRounds; ++i)
                    if (record.Load() == kInvalidData) ::InterlockedIncrement(&failedLoads);
            }));
            threads.push_back(std::make_unique<TestThread>([&] {
                for (int i = 0; i < kRounds; ++i) {
                    record.SetError(E_FAIL);
                    LOG_ERROR(L"BitsJob: test line %d [0x%x]", i, record.GetError());
                    record.GetJobId();
                    record.GetFile();
                    ::InterlockedIncrement(&fieldRounds);
                }
            }));
        }
    }  // joins, bounded
    EXPECT_EQ(failedLoads, 2 * kRounds);
    EXPECT_EQ(fieldRounds, 2 * kRounds);
    int failureLines = 0;
    for (const std::wstring& line : BitsJobLines(log))
        if (line == L"BitsJob: failed to read BitsJobError [0x8007000d]") ++failureLines;
    EXPECT_EQ(failureLines, 2 * kRounds);
}

}  // namespace
