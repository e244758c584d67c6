// Atomic updates of the dissection's shared counters and patch weights.
//
// The tree levels and the block orders run on several OpenMP threads that
// share one CPUOrdering_PATCH; these helpers are the only writes they share.
#pragma once

#include <cstdint>

namespace tarvo::detail {

// Adds v to a shared double (compare-and-exchange on its 64 bits).
inline void atomic_add(double& target, double v) {
#pragma omp atomic update
    target += v;
}

// Adds v to a shared 64-bit counter.
inline void atomic_add(std::int64_t& target, std::int64_t v) {
#pragma omp atomic update
    target += v;
}

// Reads a shared int that other threads may be decrementing.
inline int atomic_load(const int& source) {
    int v;
#pragma omp atomic read
    v = source;
    return v;
}

// Subtracts one from a shared int.
inline void atomic_decrement(int& target) {
#pragma omp atomic update
    target -= 1;
}

}  // namespace tarvo::detail
