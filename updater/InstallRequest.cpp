// The install request: a finished download becomes a running installer.
#include "updater/InstallRequest.h"

#include <objbase.h>

#include <cwchar>
#include <utility>

#include "foundation/logging/Logging.h"
#include "jobs/InstallerClaim.h"
#include "platform/atl/CAccessToken.h"
#include "platform/atl/CComBSTR.h"
#include "platform/system/HResult.h"
#include "platform/system/LastError.h"
#include "platform/system/RegistryString.h"
#include "platform/system/ScopedHolder.h"
#include "resources/SettingsContract.h"
#include "updater/WelkoUpdater.h"

namespace {

constexpr HRESULT kInvalidStateResult = JobErrorResult(IDS_INVALID_STATE);
// Ending in NUL unless it has no data at all; what is read is then checked for a tag.
const System::RegStringRule kLanguageRule = {System::RegTerminator_Required, System::RegEmpty_Allowed};

// Holds the caller's identity on this thread for as long as it lives; reverting never fails the
// request and happens on every path.
class ScopedClientImpersonation {
public:
    ScopedClientImpersonation() : m_hr(::CoImpersonateClient()) {}
    ~ScopedClientImpersonation()
    {
        if (SUCCEEDED(m_hr)) {
            System::LastErrorPreserver keep;
            ::CoRevertToSelf();
        }
    }
    ScopedClientImpersonation(const ScopedClientImpersonation&) = delete;
    ScopedClientImpersonation& operator=(const ScopedClientImpersonation&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

bool IsTagCharacter(wchar_t ch)
{
    return (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z') || (ch >= L'0' && ch <= L'9') ||
           ch == L'-' || ch == L'_';
}

}  // namespace

bool IsLanguageTag(const wchar_t* value)
{
    for (const wchar_t* p = value; *p; ++p) {
        if (!IsTagCharacter(*p)) return false;
    }
    return true;
}

ATL::CString BuildInstallerParameters(const wchar_t* language, VARIANT_BOOL showUI)
{
    ATL::CString parameters(L"/LANG=");
    parameters += language;
    if (showUI == VARIANT_TRUE) {
        parameters += L" /SILENT";
    } else if (showUI == VARIANT_FALSE) {
        parameters += L" /QUIET";
    }
    return parameters;
}

CallerIdentityApi& CallerIdentityCalls()
{
    static CallerIdentityApi api = {GetCallerSid};
    return api;
}

HRESULT GetCallerSid(ATL::CSid& sid)
{
    ATL::CAccessToken token;
    HRESULT hr = S_OK;
    {
        // The caller's identity only for opening its token; the log line is written as the service.
        ScopedClientImpersonation impersonation;
        hr = impersonation.Result();
        if (SUCCEEDED(hr) && !token.GetThreadToken(TOKEN_QUERY, nullptr, true)) hr = HResultFromLastError();
    }
    RETURN_IF_FAILED_LOGGED(hr, L"Updater: failed to GetCallerToken [0x%x]");
    if (!token.GetUser(&sid)) RETURN_HR_LOGGED(HResultFromLastError(), L"Updater: failed to GetUser [0x%x]");
    return S_OK;
}

STDMETHODIMP CWelkoUpdater::InstallUpdate(VARIANT_BOOL ShowUI)
{
    LOG_TRACE(L"Updater: InstallUpdate ShowUI=%s", ShowUI == VARIANT_TRUE ? L"TRUE" : L"FALSE");
    // Complete calls out to BITS, and the apartment delivers incoming calls meanwhile, a client's
    // last release of this object among them: the request must outlive them.
    ATL::CComPtr<IUnknown> keepAlive(GetUnknown());
    // Taken before the download: while an installer the service started still runs, or another
    // request is on its way from the download to its installer (the calls to BITS below deliver
    // other clients' requests), this one is refused as too early and the download stays for later.
    Jobs::InstallerClaim claim = Jobs::ClaimInstaller();
    if (!claim.Held()) {
        LOG_WARNING(L"Updater: an installer is still running [0x%x]", kInvalidStateResult);
        return ReportJobError(CLSID_WelkoUpdater, IDS_INVALID_STATE);
    }
    ATL::CComBSTR file;
    RETURN_IF_FAILED(m_pDownloadJob->get_FileName(&file));
    // No file: no finished download is waiting, or another request has just taken it.
    if (file.Length() == 0) {
        LOG_WARNING(L"Updater: no downloaded installer to install [0x%x]", kInvalidStateResult);
        return ReportJobError(CLSID_WelkoUpdater, IDS_INVALID_STATE);
    }
    // Acknowledged before any check of this request: the download job forgets the file whatever
    // the steps below decide.
    RETURN_IF_FAILED(m_pDownloadJob->Complete());
    return LaunchDownloadedInstaller(file, ShowUI, std::move(claim));
}

HRESULT CWelkoUpdater::LaunchDownloadedInstaller(BSTR file, VARIANT_BOOL ShowUI, Jobs::InstallerClaim claim)
{
    // Only what needs this call: the caller's identity is had only while its call is delivered.
    ATL::CString language(L"en");
    GetCallerLanguage(language);  // an unreadable setting keeps "en"
    const ATL::CString parameters = BuildInstallerParameters(language, ShowUI);

    RETURN_IF_FAILED(EnsureLaunchJob());
    // Its own reference: the wait below delivers other calls.
    const ATL::CComPtr<ATL::CComObject<CLaunchInstallerJob>> job(m_pLaunchJob);
    // The running worker reads the job's strings: a request that comes while it runs is refused
    // before it could change them, with the refusal that Start would give.
    if (job->IsRunning()) {
        LOG_WARNING(L"Updater: installer job is still running");
        return ReportJobError(CLSID_LaunchInstallerJob, IDS_INVALID_STATE);
    }
    RETURN_IF_FAILED(job->put_FileName(file));
    ATL::CComBSTR parametersBstr(parameters.GetString());
    if (!parametersBstr.m_str) return E_OUTOFMEMORY;
    RETURN_IF_FAILED(job->put_Parameters(parametersBstr));
    RETURN_IF_FAILED(job->StartClaimed(std::move(claim)));
    // The job checks the version on the file it holds, before its signature; the caller still learns
    // from this call of an installer older than the installed client, or of one it cannot check.
    const HRESULT verdict = job->WaitForVersionVerdict();
    if (verdict == JobErrorResult(IDS_INVALID_VERSION))
        return ReportJobError(CLSID_WelkoUpdater, IDS_INVALID_VERSION);
    return verdict;
}

HRESULT CWelkoUpdater::EnsureLaunchJob()
{
    if (m_pLaunchJob) return S_OK;
    ATL::CComObject<CLaunchInstallerJob>* job = nullptr;
    RETURN_IF_FAILED(ATL::CComObject<CLaunchInstallerJob>::CreateInstance(&job));
    m_pLaunchJob = job;
    return S_OK;
}

HRESULT CWelkoUpdater::GetCallerLanguage(ATL::CString& language)
{
    ATL::CSid sid;
    RETURN_IF_FAILED(CallerIdentityCalls().getCallerSid(sid));

    // Read as the service: only opening the caller's token needed the caller's identity.
    const std::wstring keyPath = sid.Sid() + Settings::kClientLanguageKeySuffix;
    System::ScopedRegKey key;
    // KEY_READ | KEY_WRITE although nothing is written, and on purpose: the access asked for
    // decides which keys open at all, and a key that lets the service read but not write gives
    // "en". Asking for KEY_READ alone would take languages that are refused now; narrowing it is a
    // decision about whose setting reaches the installer, not a tidy-up.
    LONG error = ::RegOpenKeyExW(HKEY_USERS, keyPath.c_str(), 0, KEY_READ | KEY_WRITE, key.Receive());
    if (error != ERROR_SUCCESS)
        RETURN_HR_LOGGED(HResultFromWin32(error), L"Updater: failed to open %s [0x%x]", keyPath.c_str());
    wchar_t value[16] = {};
    error = System::ReadRegString(key.Get(), Settings::kClientLanguageValue, value, ARRAYSIZE(value),
                                  kLanguageRule);
    if (error != ERROR_SUCCESS)
        RETURN_HR_LOGGED(HResultFromWin32(error), L"Updater: failed to read %s\\%s [0x%x]", keyPath.c_str(),
                         Settings::kClientLanguageValue);
    if (!IsLanguageTag(value))
        RETURN_HR_LOGGED(HResultFromWin32(ERROR_INVALID_DATA),
                         L"Updater: %s\\%s is not a language tag [%s] [0x%x]", keyPath.c_str(),
                         Settings::kClientLanguageValue, value);
    language = value;
    return S_OK;
}
