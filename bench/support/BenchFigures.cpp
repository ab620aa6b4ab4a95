/*
 * Turns performance counter ticks into seconds and a figure's rounds into a median with its
 * extremes; only the difference between two Seconds readings means anything.
 */
#include "bench/support/BenchFigures.h"

#include <algorithm>

namespace Bench {

LONGLONG CounterNow()
{
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double CounterFrequency()
{
    static const double frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    return frequency;
}

double Seconds()
{
    return static_cast<double>(CounterNow()) / CounterFrequency();
}

double Median(std::vector<double> values)
{
    // Sorts its own copy, so the caller's rounds keep their order.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: 1, 2, 4, 10 gives 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Spread SpreadOf(const std::vector<double>& values)
{
    return {Median(values), *std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end())};
}

}  // namespace Bench
