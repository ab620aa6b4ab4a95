// The debug log's half of a soak, without the service, for bench/soak.sh: BATCHES times over
// it writes 1,000 lines of the service's typical length through a LogDispatcher to a
// FileLogWriter and, with "debug", to the DebugOutputLogWriter as well (OutputDebugString: the
// service's dispatcher has both), and after each batch prints
// "N VmRSS-KiB threads" of its own process, read from /proc/self/status through drive Z:. Whatever
// this process gains per batch is what a written line keeps.
// Usage: soak_log.exe LOGFILE BATCHES [debug]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/logging/Logging.h"
#include "bench/OwnStatus.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: soak_log.exe LOGFILE BATCHES [debug]\n");
        return 2;
    }
    const std::string pathText = argv[1];
    const std::wstring path(pathText.begin(), pathText.end());
    const long batches = std::strtol(argv[2], nullptr, 10);
    Logging::FileLogWriter writer(path);
    if (!writer.HasFile()) {
        std::fprintf(stderr, "the file writer could not open its file\n");
        return 1;
    }
    Logging::LogDispatcher dispatcher(Logging::Log_Trace);
    dispatcher.AddWriter(&writer);
    Logging::DebugOutputLogWriter debugOutput;
    if (argc == 4 && std::string(argv[3]) == "debug") dispatcher.AddWriter(&debugOutput);
    for (long batch = 1; batch <= batches; ++batch) {
        for (long i = 0; i < 1000; ++i)
            dispatcher.Write(
                Logging::Log_Info,
                L"BitsJob: job {%08X-0000-0000-0000-000000000000} file C:\\Updates\\Setup%03ld.exe",
                0x6CCE4C33u, i % 1000);
        long rss = 0;
        long threads = 0;
        if (!BenchSoak::ReadOwnStatus(&rss, &threads)) return 1;
        std::printf("%ld %ld %ld\n", batch, rss, threads);
        std::fflush(stdout);
    }
    ::DeleteFileW(path.c_str());
    return 0;
}
