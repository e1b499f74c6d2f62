#pragma once

#include <vector>

namespace bench {

// Percentile (0..100) of microsecond samples, nearest rank; 0 for no samples.
double Percentile(std::vector<double> samples, double percent);

}  // namespace bench
