// welko-client: a command-line client of the update service, for people who use or develop it.
//
//   welko-client state                 prints the download's state
//   welko-client download              starts the download and prints its events until it ends
//   welko-client cancel                cancels the download
//   welko-client install [--show-ui]   asks for the installation of the finished download
//   welko-client --help                the commands and exit codes
//
// It activates the updater class like any client (the service starts on demand) and prints what
// the service reports; the exit codes are in Usage() below.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "ServiceLib.h"
#include "platform/atl/CComPtr.h"
#include "platform/system/ScopedCoInitialize.h"

namespace {

const wchar_t* StateName(long state)
{
    switch (state) {
        case JobState_None:
            return L"none";
        case JobState_Running:
            return L"running";
        case JobState_Finished:
            return L"finished";
        case JobState_Error:
            return L"error";
        default:
            return L"?";
    }
}

// Prints the updater's events; remembers the last state.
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
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }  // lives in main's frame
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
        const long value = params && params->cArgs == 1 ? params->rgvarg[0].lVal : -1;
        if (dispid == 1) {
            m_state = value;
            wprintf(L"  state: %ls\n", StateName(value));
        } else if (dispid == 2) {
            wprintf(L"  progress: %ld%%\n", value);
        }
        fflush(stdout);
        return S_OK;
    }
    long m_state = -1;
    ULONG m_refs = 0;
};

int Fail(const wchar_t* what, HRESULT hr)
{
    wprintf(L"welko-client: %ls failed [0x%lx]\n", what, static_cast<unsigned long>(hr));
    return static_cast<int>(hr);
}

enum ExitCode {
    Exit_Ok = 0,
    Exit_Usage = 1,
    Exit_DownloadUnfinished = 2,
    Exit_OlderThanInstalled = 3,
    Exit_NotStarted = 4,
    Exit_NothingDownloaded = 5,
};

int Usage()
{
    wprintf(
        L"usage: welko-client state | download | cancel | install [--show-ui] | --help\n"
        L"  state               prints the download's state\n"
        L"  download            starts the download and follows it to its end\n"
        L"  cancel              cancels the download\n"
        L"  install [--show-ui] installs the finished download: the service checks the installer and\n"
        L"                      starts it on the console user's desktop, quietly, or with its own\n"
        L"                      progress window with --show-ui\n"
        L"exit codes:\n"
        L"  0  done (install: the installer was started)\n"
        L"  1  usage\n"
        L"  2  download: the download did not finish\n"
        L"  3  install: refused, the downloaded installer is older than the installed client\n"
        L"  4  install: the installer was not started (its signature was not accepted; the\n"
        L"     service's event log says why)\n"
        L"  5  install: nothing downloaded yet (run download first)\n"
        L"  any other value: the HRESULT of the call that failed\n");
    return Exit_Usage;
}

// Reads a string value of HKLM (this 32-bit program sees the view the service reads); empty when
// missing.
std::wstring ReadMachineString(const wchar_t* key, const wchar_t* name)
{
    wchar_t value[MAX_PATH] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

std::wstring VersionOf(const std::wstring& path)
{
    if (path.empty()) return L"unknown";
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<BYTE> block(size ? size : 1);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!size || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return L"unknown";
    wchar_t text[64];
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return text;
}

// True once path stands in PendingFileRenameOperations: the service schedules the installer's
// deletion only after it has started it.
bool IsMarkedForDeletion(const std::wstring& path)
{
    DWORD bytes = 0;
    const wchar_t* key = L"System\\CurrentControlSet\\Control\\Session Manager";
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr,
                       nullptr, &bytes) != ERROR_SUCCESS)
        return false;
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr,
                       data.data(), &bytes) != ERROR_SUCCESS)
        return false;
    const size_t chars = bytes / sizeof(wchar_t);
    for (size_t at = 0; at < chars;) {
        const std::wstring entry(&data[at]);
        if (entry.size() >= path.size() &&
            _wcsicmp(entry.c_str() + entry.size() - path.size(), path.c_str()) == 0)
            return true;
        at += entry.size() + 1;
    }
    return false;
}

int Install(IWelkoUpdater* updater, bool showUI)
{
    // What the service will take, read beforehand: it forgets the file once it accepts the request.
    const std::wstring file = ReadMachineString(L"Software\\Welko\\Updater", L"BitsJobFile");
    const std::wstring installed = ReadMachineString(L"Software\\Welko\\Phone", L"WelkoPath");
    const HRESULT hr = updater->InstallUpdate(showUI ? VARIANT_TRUE : VARIANT_FALSE);
    if (hr == static_cast<HRESULT>(0x80040202)) {
        wprintf(L"nothing to install: no download has finished yet (run \"welko-client download\" first)\n");
        return Exit_NothingDownloaded;
    }
    if (hr == static_cast<HRESULT>(0x80040201)) {
        wprintf(
            L"refused: the downloaded installer (version %ls) is older than the installed client "
            L"(version %ls)\n",
            VersionOf(file).c_str(), VersionOf(installed).c_str());
        return Exit_OlderThanInstalled;
    }
    if (FAILED(hr)) return Fail(L"InstallUpdate", hr);
    wprintf(L"the service checks the installer %ls (version %ls)...\n", file.c_str(),
            VersionOf(file).c_str());
    fflush(stdout);
    // The service reports nothing more to its client; it marks the file for deletion at the next
    // restart right after it has started the installer. Thirty seconds at most.
    const DWORD start = ::GetTickCount();
    while (!IsMarkedForDeletion(file)) {
        if (::GetTickCount() - start > 30000) {
            wprintf(
                L"not started: the installer's signature was not accepted (see the service's event log)\n");
            return Exit_NotStarted;
        }
        ::Sleep(200);
    }
    wprintf(
        L"started: the installer runs on the console user's desktop with %ls; its file goes at the next "
        L"restart\n",
        showUI ? L"its progress window" : L"no window");
    return Exit_Ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const wchar_t* command = argc > 1 ? argv[1] : L"state";
    if (wcscmp(command, L"--help") == 0 || wcscmp(command, L"-h") == 0 || wcscmp(command, L"/?") == 0) {
        Usage();
        return Exit_Ok;
    }
    const bool install = wcscmp(command, L"install") == 0;
    const bool showUI = install && argc > 2 && wcscmp(argv[2], L"--show-ui") == 0;
    if ((install && argc > (showUI ? 3 : 2)) || (!install && argc > 2)) return Usage();
    System::ScopedCoInitialize com;
    if (!com.Succeeded()) return 1;
    ATL::CComPtr<IWelkoUpdater> updater;
    HRESULT hr = ::CoCreateInstance(CLSID_WelkoUpdater, nullptr, CLSCTX_LOCAL_SERVER, IID_IWelkoUpdater,
                                    reinterpret_cast<void**>(&updater));
    if (FAILED(hr)) return Fail(L"activating the updater", hr);

    int result = 0;
    if (wcscmp(command, L"state") == 0) {
        EnumJobState state = JobState_None;
        hr = updater->get_DownloadState(&state);
        if (FAILED(hr)) return Fail(L"DownloadState", hr);
        wprintf(L"download state: %ls\n", StateName(state));
    } else if (wcscmp(command, L"cancel") == 0) {
        hr = updater->CancelDownload();
        if (FAILED(hr)) return Fail(L"CancelDownload", hr);
        wprintf(L"download cancelled\n");
    } else if (wcscmp(command, L"download") == 0) {
        ATL::CComPtr<IConnectionPointContainer> container;
        ATL::CComPtr<IConnectionPoint> point;
        Sink sink;
        DWORD cookie = 0;
        hr = updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point);
        if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
        if (FAILED(hr)) return Fail(L"connecting to the updater's events", hr);
        hr = updater->BeginDownload();
        if (FAILED(hr)) {
            result = Fail(L"BeginDownload", hr);
        } else {
            // Events arrive through this thread's messages; five minutes at most.
            const DWORD start = ::GetTickCount();
            while (sink.m_state != JobState_Finished && sink.m_state != JobState_Error &&
                   ::GetTickCount() - start < 300000) {
                MSG msg;
                while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
                ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            }
            wprintf(L"download %ls\n", sink.m_state == JobState_Finished ? L"finished" : L"did not finish");
            if (sink.m_state != JobState_Finished) result = 2;
        }
        point->Unadvise(cookie);
    } else if (install) {
        result = Install(updater, showUI);
    } else {
        result = Usage();
    }
    updater.Release();
    com.Uninitialize();
    return result;
}
