// Checks of a compressed sparse pattern handed over from Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvo::python {

// Refuses, with std::invalid_argument, a pattern that native code would read
// out of bounds: indptr must hold n + 1 offsets, start at 0 or more, never
// decrease and end within `indices`; every index must lie in 0 .. n-1.
// `who` prefixes the messages. Lengths are compared in 64 bits.
inline void check_compressed_pattern(const char* who, std::int64_t n, const int* indptr,
                                     std::size_t indptr_len, const int* indices,
                                     std::size_t indices_len) {
    auto fail = [&](const char* what) {
        throw std::invalid_argument(std::string(who) + ": " + what);
    };
    if (static_cast<std::int64_t>(indptr_len) != n + 1) fail("indptr must have n + 1 entries");
    if (indptr[0] < 0) fail("indptr[0] must not be negative");
    for (std::int64_t i = 0; i < n; ++i)
        if (indptr[i + 1] < indptr[i]) fail("indptr must be non-decreasing");
    if (static_cast<std::int64_t>(indptr[n]) > static_cast<std::int64_t>(indices_len))
        fail("indptr[n] exceeds the length of indices");
    for (std::int64_t k = indptr[0]; k < indptr[n]; ++k)
        if (indices[k] < 0 || indices[k] >= n) fail("index out of range");
}

}  // namespace tarvo::python
