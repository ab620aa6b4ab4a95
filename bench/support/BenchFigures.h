// What every benchmark measures with: the performance counter, and the median and spread of a
// figure's rounds.
#pragma once

#include <windows.h>

#include <vector>

namespace Bench {

// The performance counter now, its ticks per second, and the two as seconds.
LONGLONG CounterNow();
double CounterFrequency();
double Seconds();

double Median(std::vector<double> values);

// A figure's rounds as the benchmarks print them: the median, and the fastest and slowest round
// beside it to show how steady it was. values must not be empty.
struct Spread {
    double median;
    double low;
    double high;
};
Spread SpreadOf(const std::vector<double>& values);

}  // namespace Bench
