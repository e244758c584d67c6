// Atomic accesses to the state that the dissection threads share: counters,
// patch weights and per-vertex keys.
//
// On large graphs the nodes of one tree level, and the blocks of the local
// ordering, run on several OpenMP threads over one CPUOrdering_PATCH; every
// write they share goes through these helpers.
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

// Per-vertex keys (`mark`) are written by the thread that owns the vertex and
// read by threads whose sets border it; only equality with the reader's own
// key matters, so relaxed single-word accesses suffice.
inline int relaxed_load(const int& source) { return __atomic_load_n(&source, __ATOMIC_RELAXED); }
inline void relaxed_store(int& target, int v) { __atomic_store_n(&target, v, __ATOMIC_RELAXED); }

}  // namespace tarvo::detail
