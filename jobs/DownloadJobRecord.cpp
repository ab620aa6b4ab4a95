#include "jobs/DownloadJobRecord.h"

#include <objbase.h>

#include "foundation/locking/ScopedLock.h"
#include "foundation/logging/Logging.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/HResult.h"
#include "platform/system/NoDestructor.h"
#include "platform/system/RegistryDword.h"
#include "platform/system/RegistryString.h"
#include "resources/SettingsContract.h"

namespace {

// Room for the braced form (38 characters and NUL) with some to spare; anything longer cannot be
// a job id.
const DWORD kJobIdChars = 64;

// The record's strings: whole wide characters ending in NUL; a value with no data is no string.
const System::RegStringRule kRecordString = {System::RegTerminator_Required, System::RegEmpty_Refused};

// Only the braced form counts: CLSIDFromString would also take a ProgID. The parse goes to a copy
// because a failing parse may leave part of a GUID behind.
LONG ParseJobId(const wchar_t* text, GUID& jobId)
{
    if (text[0] != L'{') return ERROR_INVALID_DATA;
    CLSID parsed;
    if (FAILED(::CLSIDFromString(const_cast<wchar_t*>(text), &parsed))) return ERROR_INVALID_DATA;
    jobId = parsed;
    return ERROR_SUCCESS;
}

HRESULT OpenKey(ATL::CRegKey& key)
{
    // Read and write (0x2001F) for both Load and Save, so that the first Load of a machine makes
    // the key.
    const LONG error = key.Create(HKEY_LOCAL_MACHINE, DownloadJobRecord::kKeyPath, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE);
    if (error == ERROR_SUCCESS) return S_OK;
    RETURN_HR_LOGGED(HResultFromWin32(error), L"BitsJob: failed to open key [%s] [0x%x]",
                     DownloadJobRecord::kKeyPath);
}

HRESULT ReadFailed(const wchar_t* name, LONG error)
{
    RETURN_HR_LOGGED(HResultFromWin32(error), L"BitsJob: failed to read %s [0x%x]", name);
}

HRESULT SaveFailed(const wchar_t* name, LONG error)
{
    RETURN_HR_LOGGED(HResultFromWin32(error), L"BitsJob: failed to save %s [0x%x]", name);
}

// Made during static initialisation, before the entry point runs, and never destroyed: a worker
// that outlives the service's bound on its end may still write it while the process exits.
System::NoDestructor<DownloadJobRecord> g_record;

// What is still dirty is saved when the process exits.
struct SaveAtExit {
    ~SaveAtExit() { g_record->Save(); }
} g_saveAtExit;

}  // namespace

DownloadJobRecord& DownloadJobRecord::Instance()
{
    return *g_record;
}

DownloadJobRecord::DownloadJobRecord() = default;

DownloadJobRecord::~DownloadJobRecord()
{
    Save();
}

GUID DownloadJobRecord::GetJobId()
{
    Locking::ScopedLock lock(m_lock);
    return m_guidJobId;
}

std::wstring DownloadJobRecord::GetFile()
{
    Locking::ScopedLock lock(m_lock);
    return m_strFile;
}

HRESULT DownloadJobRecord::GetError()
{
    Locking::ScopedLock lock(m_lock);
    return m_hrError;
}

void DownloadJobRecord::SetJobId(const GUID& jobId)
{
    Locking::ScopedLock lock(m_lock);
    m_guidJobId = jobId;
    m_bDirty = true;
}

void DownloadJobRecord::SetFile(const std::wstring& file)
{
    Locking::ScopedLock lock(m_lock);
    m_strFile = file;
    m_bDirty = true;
}

void DownloadJobRecord::SetError(HRESULT error)
{
    Locking::ScopedLock lock(m_lock);
    m_hrError = error;
    m_bDirty = true;
}

// A missing value is no failure: it leaves no job id, no file, and the error as it was. Any value
// that is there but unreadable fails the load, every time, until it is corrected or removed.
HRESULT DownloadJobRecord::Load()
{
    ATL::CRegKey key;
    RETURN_IF_FAILED(OpenKey(key));
    Locking::ScopedLock lock(m_lock);

    m_guidJobId = GUID_NULL;
    wchar_t jobId[kJobIdChars];
    LONG error = System::ReadRegString(key, Settings::kBitsJobIdValue, jobId, kJobIdChars, kRecordString);
    if (error == ERROR_SUCCESS) error = ParseJobId(jobId, m_guidJobId);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
        return ReadFailed(Settings::kBitsJobIdValue, error);

    wchar_t file[MAX_PATH];
    error = System::ReadRegString(key, Settings::kBitsJobFileValue, file, MAX_PATH, kRecordString);
    if (error == ERROR_SUCCESS) {
        m_strFile = file;
    } else if (error == ERROR_FILE_NOT_FOUND) {
        m_strFile.clear();
    } else {
        return ReadFailed(Settings::kBitsJobFileValue, error);
    }

    DWORD value = static_cast<DWORD>(m_hrError);
    error = System::ReadRegDword(key, Settings::kBitsJobErrorValue, value, System::RegDword_Typed);
    if (error == ERROR_SUCCESS) {
        m_hrError = static_cast<HRESULT>(value);
    } else if (error != ERROR_FILE_NOT_FOUND) {
        return ReadFailed(Settings::kBitsJobErrorValue, error);
    }
    return S_OK;
}

// The values are written one after the other; a failure stops there and keeps the record dirty,
// so the next save writes all three again.
HRESULT DownloadJobRecord::Save()
{
    if (!m_bLoaded || !m_bDirty) return S_FALSE;
    ATL::CRegKey key;
    RETURN_IF_FAILED(OpenKey(key));
    Locking::ScopedLock lock(m_lock);

    wchar_t jobId[39];
    ::StringFromGUID2(m_guidJobId, jobId, ARRAYSIZE(jobId));
    LONG error = key.SetStringValue(Settings::kBitsJobIdValue, jobId);
    if (error != ERROR_SUCCESS) return SaveFailed(Settings::kBitsJobIdValue, error);
    error = key.SetStringValue(Settings::kBitsJobFileValue, m_strFile.c_str());
    if (error != ERROR_SUCCESS) return SaveFailed(Settings::kBitsJobFileValue, error);
    error = key.SetDWORDValue(Settings::kBitsJobErrorValue, static_cast<DWORD>(m_hrError));
    if (error != ERROR_SUCCESS) return SaveFailed(Settings::kBitsJobErrorValue, error);
    m_bDirty = false;
    return S_OK;
}
