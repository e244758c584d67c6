// Repeated timing: a warm-up call, then timed calls within a budget; medians.
#pragma once

#include <algorithm>
#include <vector>

namespace tarvo::bench {

// How many timed calls follow the warm-up: as many as fit in budget_ms judged
// by the warm-up's duration, at least min_runs and at most max_runs. A warm-up
// of long_ms or more is long enough to be warm by itself: it then counts as the
// first sample and min_runs - 1 calls follow.
struct RepeatPolicy {
    int min_runs = 1;
    int max_runs = 5;
    double budget_ms = 10000.0;
    double long_ms = 2000.0;

    bool warmup_counts(double warmup_ms) const { return warmup_ms >= long_ms; }

    int runs_after(double warmup_ms) const {
        const double fit = warmup_ms > 0.0 ? budget_ms / warmup_ms : max_runs;
        return std::max(min_runs, std::min(max_runs, static_cast<int>(fit)));
    }
};

// Median of the samples (mean of the middle two for an even count); 0 when empty.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace tarvo::bench
