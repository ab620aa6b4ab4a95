// A stand-in for the Welko client application, so that the setups, the tests and the demo install
// a real signed program whose version resource carries the version the setup is made for. Run, it
// prints its own path and that version.
#include <windows.h>

#include <stdio.h>

int wmain()
{
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return 1;
    wprintf(L"Welko client stand-in %d.%d.%d.%d at %ls\n", SC_MAJOR, SC_MINOR, SC_BUILD, SC_REVISION, path);
    return 0;
}
