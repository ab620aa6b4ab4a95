#include <aclapi.h>

#include "foundation/logging/Logging.h"
#include "platform/atl/Security.h"
#include "resources/Identifiers.h"

namespace Logging {

namespace {

// Serialises appends between threads and processes. Obtained or abandoned both count: an
// abandoned mutex only means another writer died mid-line.
bool AcquireMutex(HANDLE mutex)
{
    const DWORD wait = ::WaitForSingleObject(mutex, 1000);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

}  // namespace

std::wstring FileLogWriter::MutexNameForPath(const std::wstring& path)
{
    std::wstring name = L"Global\\";
    name += WELKO_LOG_MUTEX_GUID_TEXT;
    for (wchar_t ch : path) name += (ch == L'\\') ? L'/' : ch;
    return name;
}

FileLogWriter::FileLogWriter(const std::wstring& path) : m_path(path), m_mutexName(MutexNameForPath(path))
{
    // The mutex is shared with every process that logs to this file, whatever account it runs
    // under: the service, administrators' tools and the interactive user's processes.
    ATL::CDacl dacl;
    dacl.AddAllowedAce(ATL::Sids::System(), GENERIC_ALL);
    dacl.AddAllowedAce(ATL::Sids::Admins(), GENERIC_ALL);
    dacl.AddAllowedAce(ATL::Sids::Interactive(), GENERIC_ALL);
    ATL::CSecurityDesc descriptor;
    descriptor.SetDacl(dacl);
    SECURITY_ATTRIBUTES attributes = {
        sizeof(attributes), const_cast<SECURITY_DESCRIPTOR*>(descriptor.GetPSECURITY_DESCRIPTOR()), FALSE};
    m_hMutex.Reset(::CreateMutexW(&attributes, FALSE, m_mutexName.c_str()));
    if (!m_hMutex) return;
    if (!AcquireMutex(m_hMutex.Get())) return;

    m_hFile.Reset(::CreateFileW(m_path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (m_hFile) {
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
            DWORD written = 0;
            ::WriteFile(m_hFile.Get(), kByteOrderMark, sizeof(kByteOrderMark), &written, nullptr);
        }
        // Users may read, append to and delete the log, whoever created it; set on every open so
        // a file made by an older run with a narrower list is opened up again.
        ATL::CDacl fileDacl;
        fileDacl.AddAllowedAce(ATL::Sids::Users(), GENERIC_READ | GENERIC_WRITE | DELETE);
        ::SetSecurityInfo(m_hFile.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          const_cast<ACL*>(fileDacl.GetPACL()), nullptr);
    }
    ::ReleaseMutex(m_hMutex.Get());
}

FileLogWriter::~FileLogWriter() = default;

void FileLogWriter::Write(const LogRecord& record)
{
    if (!m_hMutex) return;
    if (!AcquireMutex(m_hMutex.Get())) return;
    if (m_hFile) {
        DWORD written = 0;
        ::SetFilePointer(m_hFile.Get(), 0, nullptr, FILE_END);
        if (record.header)
            ::WriteFile(m_hFile.Get(), record.header,
                        static_cast<DWORD>(wcslen(record.header) * sizeof(wchar_t)), &written, nullptr);
        if (record.text)
            ::WriteFile(m_hFile.Get(), record.text, static_cast<DWORD>(wcslen(record.text) * sizeof(wchar_t)),
                        &written, nullptr);
        static const wchar_t kLineEnd[2] = {L'\r', L'\n'};
        ::WriteFile(m_hFile.Get(), kLineEnd, sizeof(kLineEnd), &written, nullptr);
    }
    ::ReleaseMutex(m_hMutex.Get());
}

}  // namespace Logging
