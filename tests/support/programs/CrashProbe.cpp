// A program that ends in the ways the crash watch (tools/lib/crash-watch.sh) must tell apart: a
// clean end, an exit code of its own, a crash in main, and a crash after main has returned 0.
// Each mode prints one line first, so that a check can see the output reach the runner.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/system/ScopedHolder.h"

namespace {

// Destroyed by the C runtime's exit handlers, after main has returned.
struct CrashAtExit {
    int* volatile target = nullptr;
    bool armed = false;
    ~CrashAtExit()
    {
        if (armed) *target = 1;
    }
};
CrashAtExit g_crashAtExit;

DWORD WINAPI EndAtOnce(void*)
{
    return 0;
}

void Say(const char* line)
{
    std::printf("crash-probe: %s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "clean") == 0) {
        Say("main returns 0");
        return 0;
    }
    if (std::strcmp(mode, "exit-3") == 0) {
        Say("main returns 3");
        return 3;
    }
    if (std::strcmp(mode, "crash-in-main") == 0) {
        Say("main crashes");
        g_crashAtExit.target = nullptr;
        *g_crashAtExit.target = 1;
        return 0;
    }
    if (std::strcmp(mode, "crash-at-exit") == 0) {
        // A process in which a thread has come and gone (as in every test suite) ends with exit
        // code 0 under Wine despite the crash at exit; without that thread Wine reports 5.
        System::ScopedHandle thread(::CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, nullptr));
        if (thread) ::WaitForSingleObject(thread.Get(), 10000);
        g_crashAtExit.armed = true;
        Say("main returns 0, then a destructor crashes");
        return 0;
    }
    if (std::strcmp(mode, "slow") == 0) {
        Say("first line, then a pause");
        ::Sleep(4000);
        Say("last line");
        return 0;
    }
    std::fprintf(stderr, "crash-probe: unknown mode \"%s\"\n", mode);
    return 2;
}
