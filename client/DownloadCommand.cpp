// welko-client download: starts the download and follows it to its end, with one progress line.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <deque>
#include <string>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"
#include "platform/system/UpdateBaseUrlSetting.h"
#include "client/ClientCommon.h"
#include "client/ReleaseIndex.h"

namespace Client {

namespace {

constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x80040202);

// Remembers the updater's last events. It lives in RunDownload's frame and outlives the
// connection, which is dropped before RunDownload returns.
class Sink : public IDispatch {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, DIID__IWelkoUpdaterEvents)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        if (!params || params->cArgs != 1) return S_OK;
        VARIANT value;
        ::VariantInit(&value);
        if (FAILED(::VariantChangeType(&value, &params->rgvarg[0], 0, VT_I4))) return S_OK;
        if (dispid == 1) m_state = value.lVal;
        if (dispid == 2) m_percent = value.lVal;
        return S_OK;
    }
    long m_state = JobState_Running;
    long m_percent = 0;
    ULONG m_refs = 0;
};

HANDLE g_interrupt = nullptr;

BOOL WINAPI OnConsoleControl(DWORD control)
{
    if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) return FALSE;
    // Leaving through the loop lets the client drop its connection: a client that is killed
    // instead can keep the service's objects alive.
    ::SetEvent(g_interrupt);
    return TRUE;
}

bool IsTerminal(HANDLE output)
{
    DWORD mode = 0;
    return ::GetFileType(output) == FILE_TYPE_CHAR && ::GetConsoleMode(output, &mode);
}

std::wstring Bytes(ULONGLONG bytes)
{
    wchar_t text[32];
    if (bytes >= 1024ull * 1024)
        swprintf(text, 32, L"%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    else if (bytes >= 1024)
        swprintf(text, 32, L"%.1f KB", static_cast<double>(bytes) / 1024.0);
    else
        swprintf(text, 32, L"%lu B", static_cast<unsigned long>(bytes));
    return text;
}

// The progress line: percent from the service's events; bytes, total, rate and time left from
// BITS's view of the job's file, which knows the total when the job does not yet.
class Progress {
public:
    explicit Progress(bool terminal) : m_terminal(terminal) {}

    // Returns false when BITS itself has stopped answering for a while: following would only
    // repeat a percentage that cannot move.
    bool Show(long percent)
    {
        GUID id = GUID_NULL;
        BitsJobFacts job;
        const bool recorded = ReadRecordedJobId(&id);
        if (recorded) job = ReadBitsJob(id);
        if (IsBitsUnavailable(job.lookup)) {
            if (++m_unavailable >= kUnavailableLimit) {
                End();
                Err(L"%ls.\n  The download cannot go on until BITS answers again; the service keeps its "
                    L"record.\n  Next: restart BITS, then \"welko-client status\".\n",
                    BitsLookupFailure(job.lookup).c_str());
                return false;
            }
        } else {
            m_unavailable = 0;
        }
        std::wstring line = std::to_wstring(percent) + L"%";
        std::wstring stateName;
        if (!recorded) {
            // The service's worker is still making the BITS job.
            stateName = L"starting";
            line += L"  " + stateName;
        } else if (SUCCEEDED(job.lookup)) {
            const ULONGLONG total = job.Total();
            const bool known = total != ~0ull && total > 0;
            const ULONGLONG transferred = job.Transferred();
            stateName = BitsStateName(job.state);
            line += L"  " + Bytes(transferred) + (known ? L" of " + Bytes(total) : L"") + L"  " + stateName;
            const double rate = Rate(transferred);
            if (rate > 0) {
                line += L"  " + Bytes(static_cast<ULONGLONG>(rate)) + L"/s";
                if (known && total > transferred)
                    line += L"  " +
                            std::to_wstring(static_cast<unsigned long>(
                                static_cast<double>(total - transferred) / rate + 0.5)) +
                            L" s left";
            }
        }
        if (m_terminal) {
            const size_t width = line.size();
            if (line.size() < m_width) line.append(m_width - line.size(), L' ');
            m_width = width;
            Out(L"\r  %ls", line.c_str());
            m_open = true;
        } else if (ProgressLineChanged(percent, stateName, m_lastPercent, m_lastState)) {
            // A redirected output gets a line for each change of percentage or of BITS's state, so
            // that a job that waits in "connecting" says so.
            Out(L"  %ls\n", line.c_str());
        }
        m_lastPercent = percent;
        m_lastState = stateName;
        return true;
    }
    // Ends the line that updates in place, so that what follows starts on its own line.
    void End()
    {
        if (m_open) Out(L"\n");
        m_open = false;
    }

private:
    // Bytes per second over the last few seconds: an average from the start would trail a
    // transfer that began late or changed speed.
    double Rate(ULONGLONG transferred)
    {
        const DWORD now = ::GetTickCount();
        m_samples.push_back({now, transferred});
        while (m_samples.size() > 2 && now - m_samples.front().tick > kRateWindowMs) m_samples.pop_front();
        const Sample& first = m_samples.front();
        const DWORD elapsed = now - first.tick;
        if (elapsed < 900 || transferred <= first.bytes) return 0;
        return static_cast<double>(transferred - first.bytes) * 1000.0 / elapsed;
    }

    struct Sample {
        DWORD tick;
        ULONGLONG bytes;
    };
    static constexpr DWORD kRateWindowMs = 5000;
    static constexpr int kUnavailableLimit = 3;
    bool m_terminal;
    std::deque<Sample> m_samples;
    size_t m_width = 0;
    long m_lastPercent = -1;
    std::wstring m_lastState;
    int m_unavailable = 0;
    bool m_open = false;
};

const wchar_t kNextAfterError[] =
    L"  Next: \"welko-client status\" shows the job and the record; check that the update server\n"
    L"  answers at that address; the next \"welko-client update\" or \"download\" checks afresh.\n";

// Why a job in error failed, in words, from what BITS holds; the URL is always named.
std::wstring DescribeJobError(const BitsJobFacts& job)
{
    if (job.errorCode != S_OK) {
        std::wstring text = L"BITS reports " + Hex(static_cast<DWORD>(job.errorCode)) + L", " +
                            job.errorText + L" (" + BitsErrorContextName(job.errorContext) + L"), for " +
                            job.url;
        return text;
    }
    // Some BITS (Wine's, for a refused connection or a failed TLS check) keep no error for a job in
    // error: the client looks for itself.
    const std::wstring probed = ProbeUpdateAddress(job.url);
    return L"BITS gives no reason for " + job.url + L"; " +
           (probed.empty() ? std::wstring(L"check that the update server answers there") : probed);
}

// The update road's 404 for the installed version's address: the release index says whether that
// means "up to date", "nothing published for this version" or "no release tree here".
int ReportNotFound(const BitsJobFacts& job)
{
    const std::wstring base = BaseOfUpdateUrl(job.url);
    const IndexFetch fetch = FetchReleaseIndex((base.empty() ? job.url : base) + kReleaseIndexName);
    const NotFoundVerdict verdict = JudgeNotFound(VersionInUpdateUrl(job.url), job.url, fetch);
    if (verdict.exitCode == Exit_UpToDate) {
        Out(L"%ls\n  (HTTP 404 for %ls; the release index %ls confirms it)\n", verdict.summary.c_str(),
            job.url.c_str(), fetch.url.c_str());
        return Exit_UpToDate;
    }
    const wchar_t* next =
        verdict.exitCode == Exit_NotPublished
            ? L"  Next: look at this machine's version and at the release tree: the server has no\n"
              L"  update address for this version.\n"
        : verdict.exitCode == Exit_NotReleaseTree
            ? L"  Next: correct UpdateBaseUrl (HKLM\\" WELKO_SETTINGS_KEY_TEXT L") to the base of a release\n"
              L"  tree; \"welko-client status\" shows the base in effect.\n"
            : L"  Next: nothing here; the next check tries again.\n";
    Err(L"%ls.%ls\n%ls", verdict.summary.c_str(), BaseUrlNote().c_str(), next);
    return FailureCodeAfterCheck(verdict.exitCode);
}

// The download ended in error: what BITS or the service holds, and the code for it.
int ReportError(int failure)
{
    GUID id = GUID_NULL;
    if (ReadRecordedJobId(&id)) {
        const BitsJobFacts job = ReadBitsJob(id);
        if (FAILED(job.lookup)) {
            Err(L"the download ended in error, and the job cannot be read: %ls.%ls\n%ls",
                BitsLookupFailure(job.lookup).c_str(), BaseUrlNote().c_str(), kNextAfterError);
            return FailureCodeAfterCheck(failure);
        }
        if (job.NothingPublished()) return ReportNotFound(job);
        Err(L"the download ended in error: %ls.%ls\n%ls", DescribeJobError(job).c_str(),
            BaseUrlNote().c_str(), kNextAfterError);
        return FailureCodeAfterCheck(failure);
    }
    DWORD recorded = 0;
    ReadMachineDword(kSettingsKey, Settings::kBitsJobErrorValue, &recorded);
    Err(L"the download ended in error before BITS had a job: the service recorded %ls.%ls\n"
        L"  Next: the debug log (LogLevel 4) says which step failed; the next check starts afresh.\n",
        ErrorText(recorded).c_str(), BaseUrlNote().c_str());
    return FailureCodeAfterCheck(failure);
}

// The answer an earlier check left held, in a few words.
std::wstring HeldAnswer()
{
    GUID id = GUID_NULL;
    if (!ReadRecordedJobId(&id)) {
        DWORD recorded = 0;
        ReadMachineDword(kSettingsKey, Settings::kBitsJobErrorValue, &recorded);
        return L"it failed before BITS had a job: " + ErrorText(recorded);
    }
    const BitsJobFacts job = ReadBitsJob(id);
    if (FAILED(job.lookup)) return L"its job cannot be read";
    if (job.NothingPublished()) return L"HTTP 404 for " + job.url;
    if (job.errorCode != S_OK) return Hex(static_cast<DWORD>(job.errorCode)) + L" for " + job.url;
    return L"an error for " + job.url;
}

int Follow(IWelkoUpdater* updater, DWORD timeoutSeconds, Sink& sink, bool* finished)
{
    Progress progress(IsTerminal(::GetStdHandle(STD_OUTPUT_HANDLE)));
    const DWORD start = ::GetTickCount();
    DWORD lastPoll = start - 1000;
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        const DWORD now = ::GetTickCount();
        long state = sink.m_state;
        // The events may stop without a word when the service goes: a call of our own finds out.
        if (now - lastPoll >= 1000) {
            lastPoll = now;
            EnumJobState polled = JobState_None;
            const HRESULT hr = updater->get_DownloadState(&polled);
            if (FAILED(hr)) {
                progress.End();
                if (IsServerGone(hr)) {
                    Err(L"the service went away while the download ran (%ls).\n"
                        L"  Next: \"sc query WelkoUpdate\" shows how it ended and the Application event log\n"
                        L"  why; BITS keeps the job, and \"welko-client status\" shows it.\n",
                        DescribeFailure(hr).c_str());
                    return Exit_ServiceGone;
                }
                Err(L"the download's state cannot be read: %ls.\n", DescribeFailure(hr).c_str());
                return Exit_Failed;
            }
            if (state == JobState_Running) state = polled;
            if (state == JobState_Running && !progress.Show(sink.m_percent)) return Exit_Failed;
        }
        if (state == JobState_Finished) {
            progress.Show(100);
            progress.End();
            GUID id = GUID_NULL;
            BitsJobFacts job;
            if (ReadRecordedJobId(&id)) job = ReadBitsJob(id);
            const std::wstring file = ReadMachineString(kSettingsKey, Settings::kBitsJobFileValue);
            Out(L"download finished\n  file: %ls\n  size: %ls bytes\n", file.c_str(),
                SUCCEEDED(job.lookup) ? std::to_wstring(job.Size()).c_str() : L"?");
            *finished = true;
            return Exit_Ok;
        }
        if (state == JobState_Error) {
            progress.End();
            return Exit_DownloadError;
        }
        if (state == JobState_None) {
            progress.End();
            Err(L"the download was cancelled by someone else: its state went back to none.\n"
                L"  Next: run \"welko-client download\" again when it should go on.\n");
            return Exit_CancelledElsewhere;
        }
        if (timeoutSeconds && now - start >= timeoutSeconds * 1000) {
            progress.End();
            Err(L"the download is still running after %lu s; it goes on in the service.\n"
                L"  Next: \"welko-client download\" follows it again, \"welko-client status\" shows it,\n"
                L"  \"welko-client cancel\" stops it.\n",
                timeoutSeconds);
            return Exit_TimedOut;
        }
        HANDLE interrupt = g_interrupt;
        if (::MsgWaitForMultipleObjects(1, &interrupt, FALSE, 200, QS_ALLINPUT) == WAIT_OBJECT_0) {
            progress.End();
            Err(L"stopped following; the download goes on in the service (\"welko-client download\" follows "
                L"it again, \"welko-client cancel\" stops it).\n");
            return Exit_Interrupted;
        }
    }
}

// The events of the updater, connected for the object's lifetime.
class Connection {
public:
    explicit Connection(IWelkoUpdater* updater)
    {
        ATL::CComPtr<IConnectionPointContainer> container;
        m_hr = updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(m_hr)) m_hr = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &m_point);
        if (SUCCEEDED(m_hr)) m_hr = m_point->Advise(&m_sink, &m_cookie);
    }
    ~Connection()
    {
        if (FAILED(m_hr)) return;
        if (FAILED(m_point->Unadvise(m_cookie))) {
            // The service is gone and cannot drop its reference: the sink's stub is released here,
            // while the sink still lives, and not by the apartment's end.
            ::CoDisconnectObject(&m_sink, 0);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    HRESULT Result() const { return m_hr; }
    Sink& Events() { return m_sink; }

private:
    Sink m_sink;
    ATL::CComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
    HRESULT m_hr = E_FAIL;
};

}  // namespace

std::wstring BaseUrlNote()
{
    const System::UpdateBaseUrlSetting setting = System::ReadUpdateBaseUrlSetting();
    if (!setting.Refused()) return L"";
    return L"\n  UpdateBaseUrl [" + setting.value + L"] is refused: " + setting.Reason() +
           L"; the service uses the built-in base " + setting.inEffect + L" instead";
}

int CheckForUpdate(IWelkoUpdater* updater, DWORD timeoutSeconds, bool forUpdate, bool* finished)
{
    *finished = false;
    Connection connection(updater);
    if (FAILED(connection.Result())) {
        Err(L"the updater's events cannot be followed: %ls.\n", DescribeFailure(connection.Result()).c_str());
        return IsServerGone(connection.Result()) ? Exit_ServiceGone : Exit_Failed;
    }
    const System::UpdateBaseUrlSetting setting = System::ReadUpdateBaseUrlSetting();
    if (setting.Refused())
        Err(L"UpdateBaseUrl [%ls] is refused: %ls; the service uses the built-in base %ls.\n",
            setting.value.c_str(), setting.Reason().c_str(), setting.inEffect.c_str());
    EnumJobState state = JobState_None;
    HRESULT hr = updater->get_DownloadState(&state);
    if (SUCCEEDED(hr) && state == JobState_Error) {
        // The answer of an earlier check (an error, a 404) waits for a cancel in the service: a
        // schedule must not wait for a person to give it.
        Out(L"clearing the answer held from the last check (%ls); checking afresh\n", HeldAnswer().c_str());
        hr = updater->CancelDownload();
        if (hr == kInvalidState) hr = S_OK;  // someone else cleared it meanwhile
        if (SUCCEEDED(hr)) hr = updater->get_DownloadState(&state);
    }
    bool follow = false;
    if (SUCCEEDED(hr) && state == JobState_None) {
        hr = updater->BeginDownload();
        if (SUCCEEDED(hr)) {
            Out(L"download started\n");
            follow = true;
        } else if (hr == kInvalidState) {
            // Someone else started one in the meantime: it is looked at like any other.
            hr = updater->get_DownloadState(&state);
        }
    }
    if (FAILED(hr)) {
        Err(L"the download could not be started: %ls.\n", DescribeFailure(hr).c_str());
        return IsServerGone(hr) ? Exit_ServiceGone : Exit_Failed;
    }
    if (!follow && state == JobState_Running) {
        Out(L"a download is already running: following it\n");
        follow = true;
    }
    if (!follow && state == JobState_Finished) {
        if (forUpdate) {
            Out(L"a finished download waits: installing it\n");
            *finished = true;
            return Exit_Ok;
        }
        const std::wstring file = ReadMachineString(kSettingsKey, Settings::kBitsJobFileValue);
        Err(L"nothing started: a finished download waits to be installed (%ls).\n"
            L"  Next: \"welko-client install\" installs it; \"welko-client cancel\" drops it.\n",
            file.empty() ? L"file not recorded" : file.c_str());
        return Exit_Held;
    }
    if (!follow) {
        // An error again, from someone else's check started in the meantime.
        return ReportError(forUpdate ? Exit_RetryLater : Exit_DownloadError);
    }
    connection.Events().m_state = JobState_Running;
    System::ScopedHandle interrupt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_interrupt = interrupt.Get();
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    int result = Follow(updater, timeoutSeconds, connection.Events(), finished);
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    g_interrupt = nullptr;
    if (result == Exit_DownloadError) result = ReportError(forUpdate ? Exit_RetryLater : Exit_DownloadError);
    return result;
}

int RunDownload(IWelkoUpdater* updater, const CommandLine& command)
{
    bool finished = false;
    const int result = CheckForUpdate(updater, command.timeoutSeconds, false, &finished);
    if (finished) Out(L"  (BITS hands the file over at the install; run \"welko-client install\")\n");
    return result;
}

}  // namespace Client
