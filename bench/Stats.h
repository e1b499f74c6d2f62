#pragma once

#include <chrono>
#include <vector>

namespace bench {

// A duration in microseconds, the unit of every sample.
inline double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Percentile (0..100) of microsecond samples, nearest rank; 0 for no samples.
double Percentile(std::vector<double> samples, double percent);

}  // namespace bench
