#include <windows.h>

#include "foundation/logging/Logging.h"
#include "service/ServiceModule.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int nShowCmd)
{
    ::HeapSetInformation(::GetProcessHeap(), HeapEnableTerminationOnCorruption, nullptr, 0);
    Logging::Initialize(L"", Logging::LogLevelNotSet);
    if (_AtlModule.InitFailed()) return -1;

    HRESULT hr = S_OK;
    // The argument is ignored: the whole command line, program path included, is examined.
    if (_AtlModule.ParseCommandLine(::GetCommandLineW(), &hr)) return _AtlModule.Start(nShowCmd);
    return hr;
}
