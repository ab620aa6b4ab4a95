// welko-client download: starts the download and follows it to its end, with one progress line.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <string>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedHolder.h"
#include "tools/client/ClientCommon.h"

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

// The progress line: percent from the service's events, bytes, rate and time left from BITS.
class Progress {
public:
    explicit Progress(bool terminal) : m_terminal(terminal), m_start(::GetTickCount()) {}

    void Show(long percent)
    {
        GUID id = GUID_NULL;
        BitsJobFacts job;
        if (ReadRecordedJobId(&id)) job = ReadBitsJob(id);
        const bool known = SUCCEEDED(job.lookup) && job.bytesTotal != ~0ull && job.bytesTotal > 0;
        std::wstring line = std::to_wstring(percent) + L"%";
        if (SUCCEEDED(job.lookup)) {
            line += L"  " + Bytes(job.bytesTransferred) + (known ? L" of " + Bytes(job.bytesTotal) : L"") +
                    L"  " + BitsStateName(job.state);
            const DWORD elapsed = ::GetTickCount() - m_start;
            if (elapsed >= 1000 && job.bytesTransferred > 0) {
                const double rate = static_cast<double>(job.bytesTransferred) * 1000.0 / elapsed;
                line += L"  " + Bytes(static_cast<ULONGLONG>(rate)) + L"/s";
                if (known && job.bytesTotal > job.bytesTransferred && rate > 0)
                    line += L"  " +
                            std::to_wstring(static_cast<unsigned long>(
                                static_cast<double>(job.bytesTotal - job.bytesTransferred) / rate + 0.5)) +
                            L" s left";
            }
        }
        if (m_terminal) {
            const size_t width = line.size();
            if (line.size() < m_width) line.append(m_width - line.size(), L' ');
            m_width = width;
            Out(L"\r  %ls", line.c_str());
            m_open = true;
        } else if (percent != m_lastPercent) {
            Out(L"  %ls\n", line.c_str());
        }
        m_lastPercent = percent;
    }
    // Ends the line that updates in place, so that what follows starts on its own line.
    void End()
    {
        if (m_open) Out(L"\n");
        m_open = false;
    }

private:
    bool m_terminal;
    DWORD m_start;
    size_t m_width = 0;
    long m_lastPercent = -1;
    bool m_open = false;
};

int ReportError()
{
    const wchar_t* next =
        L"  Next: \"welko-client status\" shows the job and the record; check that the update server\n"
        L"  answers; \"welko-client cancel\" clears the download before the next try.\n";
    GUID id = GUID_NULL;
    if (ReadRecordedJobId(&id)) {
        const BitsJobFacts job = ReadBitsJob(id);
        if (SUCCEEDED(job.lookup) && job.errorCode != S_OK) {
            Err(L"the download ended in error: BITS reports 0x%08lx, %ls (%ls) for %ls.\n%ls",
                static_cast<unsigned long>(job.errorCode), job.errorText.c_str(),
                BitsErrorContextName(job.errorContext), job.url.c_str(), next);
        } else {
            Err(L"the download ended in error; BITS shows the job as %ls.\n%ls",
                SUCCEEDED(job.lookup) ? BitsStateName(job.state) : L"unreadable", next);
        }
    } else {
        DWORD recorded = 0;
        ReadMachineDword(kSettingsKey, L"BitsJobError", &recorded);
        Err(L"the download ended in error before BITS had a job: the service recorded 0x%08lx.\n%ls",
            static_cast<unsigned long>(recorded), next);
    }
    return Exit_DownloadError;
}

int Follow(IWelkoUpdater* updater, const CommandLine& command, Sink& sink)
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
            if (state == JobState_Running) progress.Show(sink.m_percent);
        }
        if (state == JobState_Finished) {
            progress.Show(100);
            progress.End();
            GUID id = GUID_NULL;
            BitsJobFacts job;
            if (ReadRecordedJobId(&id)) job = ReadBitsJob(id);
            const std::wstring file = ReadMachineString(kSettingsKey, L"BitsJobFile");
            Out(L"download finished\n  file: %ls\n  size: %ls bytes\n", file.c_str(),
                SUCCEEDED(job.lookup) ? std::to_wstring(job.Size()).c_str() : L"?");
            Out(L"  (BITS hands the file over at the install; run \"welko-client install\")\n");
            return Exit_Ok;
        }
        if (state == JobState_Error) {
            progress.End();
            return ReportError();
        }
        if (state == JobState_None) {
            progress.End();
            Err(L"the download was cancelled by someone else: its state went back to none.\n"
                L"  Next: run \"welko-client download\" again when it should go on.\n");
            return Exit_CancelledElsewhere;
        }
        if (command.timeoutSeconds && now - start >= command.timeoutSeconds * 1000) {
            progress.End();
            Err(L"the download is still running after %lu s; it goes on in the service.\n"
                L"  Next: \"welko-client status\" shows it, \"welko-client cancel\" stops it.\n",
                command.timeoutSeconds);
            return Exit_TimedOut;
        }
        HANDLE interrupt = g_interrupt;
        if (::MsgWaitForMultipleObjects(1, &interrupt, FALSE, 200, QS_ALLINPUT) == WAIT_OBJECT_0) {
            progress.End();
            Err(L"stopped following; the download goes on in the service (\"welko-client cancel\" stops "
                L"it).\n");
            return Exit_Interrupted;
        }
    }
}

}  // namespace

int RunDownload(IWelkoUpdater* updater, const CommandLine& command)
{
    ATL::CComPtr<IConnectionPointContainer> container;
    ATL::CComPtr<IConnectionPoint> point;
    Sink sink;
    DWORD cookie = 0;
    HRESULT hr = updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point);
    if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
    if (FAILED(hr)) {
        Err(L"the updater's events cannot be followed: %ls.\n", DescribeFailure(hr).c_str());
        return IsServerGone(hr) ? Exit_ServiceGone : Exit_Failed;
    }
    int result = Exit_Ok;
    hr = updater->BeginDownload();
    if (hr == kInvalidState) {
        Err(L"a download is already running.\n"
            L"  Next: \"welko-client status\" shows it; \"welko-client cancel\" stops it.\n");
        result = Exit_AlreadyRunning;
    } else if (FAILED(hr)) {
        Err(L"the download could not be started: %ls.\n", DescribeFailure(hr).c_str());
        result = IsServerGone(hr) ? Exit_ServiceGone : Exit_Failed;
    } else {
        Out(L"download started\n");
        sink.m_state = JobState_Running;
        System::ScopedHandle interrupt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        g_interrupt = interrupt.Get();
        ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        result = Follow(updater, command, sink);
        ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
        g_interrupt = nullptr;
    }
    if (FAILED(point->Unadvise(cookie))) {
        // The service is gone and cannot drop its reference: the sink's stub is released here, while
        // the sink still lives, and not by the apartment's end.
        ::CoDisconnectObject(&sink, 0);
    }
    return result;
}

}  // namespace Client
