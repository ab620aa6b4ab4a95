// The resident set and thread count of the calling process, for the soak programs that measure
// themselves: read from /proc/self/status through drive Z: (under Wine the process is a Unix process
// of its own), the same figures that soak.sh reads of the service.
#pragma once

#include <cstdio>

namespace BenchSoak {

// VmRSS in KiB and Threads of this process; false when the file cannot be read.
inline bool ReadOwnStatus(long* rss, long* threads)
{
    FILE* status = std::fopen("Z:\\proc\\self\\status", "r");
    if (!status) return false;
    char line[256];
    *rss = -1;
    *threads = -1;
    while (std::fgets(line, sizeof(line), status)) {
        std::sscanf(line, "VmRSS: %ld", rss);
        std::sscanf(line, "Threads: %ld", threads);
    }
    std::fclose(status);
    return *rss >= 0 && *threads >= 0;
}

}  // namespace BenchSoak
