/*
 * Gives installer tests their machine-wide surroundings: a root certificate that is installed and
 * taken out again, a debug log with marks in it, the registry record of the last launch, and the
 * list of file operations due at restart. A test typically takes a LogMark and a start time, runs
 * an installer, then compares the new lines and the record with what it expects. The registry
 * readers turn missing values into marker values instead of failing, so a comparison shows what
 * was absent. The certificate and the launch record are machine state, so tests that use them must
 * not overlap.
 */
#include "support/InstallTestSupport.h"

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <memory>

#include "platform/system/ScopedCrypt.h"
#include "resources/SettingsContract.h"
#include "support/LogCapture.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace InstallTest {

namespace {

HCERTSTORE OpenMachineRoot()
{
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

// The first call makes the scratch folder and directs the process's debug log into it; later calls
// return the same path. The folder is static because the log stays in use beyond the object that
// asked for it first.
const std::wstring& LogPath()
{
    static std::unique_ptr<TestSupport::ScratchFolder> folder;
    static std::wstring path;
    if (path.empty()) {
        folder = std::make_unique<TestSupport::ScratchFolder>();
        path = folder->File(L"install-tests.log");
        TestSupport::ConfigureProcessDebugLog(path);
    }
    return path;
}

}  // namespace

// Without the environment variable the path leads into a folder that does not exist, so the test
// fails on a missing file and not on a null pointer.
std::wstring SignedFile(const wchar_t* name)
{
    const char* dir = getenv("WELKO_TEST_INSTALLERS_DIR");
    return TestSupport::WindowsPathOfUnixPath(dir ? dir : "/nonexistent") + L"\\" + name;
}

TrustedTestRoot::TrustedTestRoot(const std::wstring& rootCerPath)
    : m_bytes(TestSupport::ReadFileBytes(rootCerPath))
{
    // An unreadable certificate file leaves m_installed false, which tests see through
    // Installed(), and the destructor then touches nothing.
    if (m_bytes.empty()) return;
    // Closed right away: the system store writes to the registry when its last reference goes.
    System::ScopedCertStore store(OpenMachineRoot());
    // Replacing an existing entry lets a root left behind by an aborted run be taken over; the
    // destructor then removes that one too.
    m_installed = store && ::CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, m_bytes.data(),
                                                              static_cast<DWORD>(m_bytes.size()),
                                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
}

TrustedTestRoot::~TrustedTestRoot()
{
    if (!m_installed) return;
    // This context is made from the bytes alone and belongs to no store, so it serves only as the
    // search key. The deletion needs the store's own context, which the lookup below returns.
    System::ScopedCertContext ours(::CertCreateCertificateContext(X509_ASN_ENCODING, m_bytes.data(),
                                                                  static_cast<DWORD>(m_bytes.size())));
    System::ScopedCertStore store(OpenMachineRoot());
    if (!ours || !store) return;
    System::ScopedCertContext installed(::CertFindCertificateInStore(
        store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours.Get(), nullptr));
    // CertDeleteCertificateFromStore frees the context whatever its result.
    if (installed && ::CertDeleteCertificateFromStore(installed.Release())) {
        ::CertControlStore(store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
}

// LogPath() runs before m_since is built, so the log is already set up when its current length is
// taken as the mark.
LogMark::LogMark() : m_since(LogPath()) {}

std::vector<std::wstring> LogMark::NewLines() const
{
    return m_since.Texts();
}

size_t LogMark::Count(const std::wstring& text) const
{
    size_t count = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one, whereas
    // LogSince::Count would add two.
    for (const auto& line : NewLines())
        if (line.find(text) != std::wstring::npos) ++count;
    return count;
}

std::wstring LogMark::Dump() const
{
    std::wstring all;
    for (const auto& line : NewLines()) all += line + L"\n";
    return all;
}

LastInstall ReadLastInstall()
{
    const wchar_t* const key = Settings::kLastInstallKey;
    const std::wstring missing = L"(missing)";
    LastInstall record;
    record.time = TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, key, Settings::kLastInstallTimeValue)
                      .value_or(missing);
    record.file = TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, key, Settings::kLastInstallFileValue)
                      .value_or(missing);
    record.version = TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, key, Settings::kLastInstallVersionValue)
                         .value_or(missing);
    record.result = TestSupport::ReadRegDword(HKEY_LOCAL_MACHINE, key, Settings::kLastInstallResultValue)
                        .value_or(0xFFFFFFFF);
    record.processId =
        TestSupport::ReadRegDword(HKEY_LOCAL_MACHINE, key, Settings::kLastInstallProcessIdValue)
            .value_or(0xFFFFFFFF);
    record.tempFolder =
        TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, key, Settings::kLastInstallTempFolderValue)
            .value_or(missing);
    return record;
}

void ClearLastInstall()
{
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Settings::kLastInstallKey, KEY_WOW64_32KEY, 0);
}

SYSTEMTIME UtcNow()
{
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    return now;
}

bool IsUtcTimeWithin(const std::wstring& text, const SYSTEMTIME& before, const SYSTEMTIME& after)
{
    const std::wstring shape = L"dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // In the shape a 'd' stands for one digit and every other character for itself. Once this
        // loop has passed, the fixed offsets below are known to hold digits only.
        if (shape[i] == L'd' ? !iswdigit(text[i]) : text[i] != shape[i]) return false;
    }
    SYSTEMTIME written = {};
    written.wYear = static_cast<WORD>(std::wcstoul(text.substr(0, 4).c_str(), nullptr, 10));
    written.wMonth = static_cast<WORD>(std::wcstoul(text.substr(5, 2).c_str(), nullptr, 10));
    written.wDay = static_cast<WORD>(std::wcstoul(text.substr(8, 2).c_str(), nullptr, 10));
    written.wHour = static_cast<WORD>(std::wcstoul(text.substr(11, 2).c_str(), nullptr, 10));
    written.wMinute = static_cast<WORD>(std::wcstoul(text.substr(14, 2).c_str(), nullptr, 10));
    written.wSecond = static_cast<WORD>(std::wcstoul(text.substr(17, 2).c_str(), nullptr, 10));
    SYSTEMTIME from = before;
    // The text has whole seconds only. With before at 10:15:30.700, a record written at
    // 10:15:30.900 reads 10:15:30 and would seem too early unless the lower bound is cut to
    // 10:15:30.000. The upper bound needs no such cut, since dropping the fraction only makes the
    // written time earlier.
    from.wMilliseconds = 0;
    FILETIME writtenTime = {}, fromTime = {}, toTime = {};
    // A month above 12 or a day the month does not have is no time at all.
    if (!::SystemTimeToFileTime(&written, &writtenTime) || !::SystemTimeToFileTime(&from, &fromTime) ||
        !::SystemTimeToFileTime(&after, &toTime))
        return false;
    return ::CompareFileTime(&fromTime, &writtenTime) <= 0 && ::CompareFileTime(&writtenTime, &toTime) <= 0;
}

std::vector<std::wstring> PendingFileRenames()
{
    std::vector<std::wstring> entries;
    System::ScopedRegKey owner;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                        KEY_READ, owner.Receive()) != ERROR_SUCCESS)
        return entries;
    const HKEY key = owner.Get();
    DWORD type = 0, bytes = 0;
    // Called without a buffer, this only yields the size in bytes; a missing value means that
    // nothing is scheduled, and the list stays empty.
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return entries;
    // The registry does not promise that string data ends in a NUL. The two extra zeroed
    // characters make sure the last string read from the buffer ends inside it.
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &bytes) != ERROR_SUCCESS)
        return entries;
    // Pairs of strings: an empty string is a real (empty) target, so walk by count, not by the
    // double NUL.
    const size_t chars = bytes / sizeof(wchar_t);
    size_t at = 0;
    while (at < chars) {
        // Reads up to the next NUL, so an empty entry still moves on by one character. The data A,
        // NUL, NUL, B, NUL, C, NUL, NUL (8 characters) gives "A", "", "B", "C" and a last "" from
        // the closing NUL at index 7.
        const std::wstring entry(&data[at]);
        entries.push_back(entry);
        at += entry.size() + 1;
    }
    return entries;
}

// Walks the list two entries at a time, source then target. The empty entry that the list's
// closing NUL leaves has no partner, and the loop bound skips it. Sources are compared by their
// ending, without regard to case, so path should be a full path: a bare file name would match that
// name in any folder.
bool IsMarkedForDeletionAtRestart(const std::wstring& path)
{
    const std::vector<std::wstring> entries = PendingFileRenames();
    // Sources carry the "\??\" prefix of an NT path.
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
        const std::wstring& source = entries[i];
        if (source.size() >= path.size() &&
            _wcsicmp(source.c_str() + source.size() - path.size(), path.c_str()) == 0 &&
            entries[i + 1].empty())
            return true;
    }
    return false;
}

using Settings::kLastInstallKey;

// Polls the record's file name every 50 ms until waitMs is over, then writes the record itself.
// False means either that a record for file turned up or that the key could not be opened for
// writing. With waitMs 0 the loop never runs and the record is written without a look at the old
// one.
bool RecordFailedLaunchUnlessRecorded(const std::wstring& file, HRESULT result, DWORD waitMs)
{
    const DWORD start = ::GetTickCount();
    // The unsigned difference stays right when the tick count wraps round to 0 during the wait.
    while (::GetTickCount() - start < waitMs) {
        if (TestSupport::ReadRegString(HKEY_LOCAL_MACHINE, kLastInstallKey, Settings::kLastInstallFileValue)
                .value_or(L"") == file)
            return false;
        ::Sleep(50);
    }
    System::ScopedRegKey key;
    // An existing key is opened with its values in place. The temporary folder value is not among
    // those written below, so an earlier one stays.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLastInstallKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          key.Receive(), nullptr) != ERROR_SUCCESS)
        return false;
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    wchar_t time[32];
    swprintf(time, 32, L"%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    const DWORD code = static_cast<DWORD>(result);
    // No process stands behind this record, so its process id is written as 0.
    const DWORD none = 0;
    auto setString = [&](const wchar_t* name, const std::wstring& value) {
        ::RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    };
    setString(Settings::kLastInstallTimeValue, time);
    setString(Settings::kLastInstallVersionValue, L"");
    ::RegSetValueExW(key.Get(), Settings::kLastInstallResultValue, 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&code), sizeof(code));
    ::RegSetValueExW(key.Get(), Settings::kLastInstallProcessIdValue, 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&none), sizeof(none));
    // The file last: a reader that sees it sees the rest.
    setString(Settings::kLastInstallFileValue, file);
    return true;
}

void ClearLaunchRecord()
{
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kLastInstallKey);
}

}  // namespace InstallTest
