/*
 * Picks a percentile by sorting its own copy of the samples, so the caller's order is kept.
 */
#include "bench/Stats.h"

#include <algorithm>
#include <cmath>

namespace bench {

double Percentile(std::vector<double> samples, double percent) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Ten samples at 95 percent give 9.5, rounded up to rank 10, index 9.
    auto rank = static_cast<size_t>(std::ceil(percent / 100.0 * static_cast<double>(samples.size())));
    if (rank == 0) rank = 1;
    return samples[std::min(rank, samples.size()) - 1];
}

}  // namespace bench
