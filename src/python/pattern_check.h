// Checks of a compressed sparse matrix handed over from Python.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::python {

// Refuses, with std::invalid_argument, a pattern that native code would read
// out of bounds: indptr must hold n + 1 offsets, start at 0 or more, never
// decrease and end within `indices`; every index must lie in 0 .. n-1.
// `who` prefixes the messages. Lengths are compared in 64 bits.
inline void check_compressed_pattern(const std::string& who, std::int64_t n, const int* indptr,
                                     std::size_t indptr_len, const int* indices,
                                     std::size_t indices_len) {
    auto fail = [&](const char* what) { throw std::invalid_argument(who + ": " + what); };
    if (static_cast<std::int64_t>(indptr_len) != n + 1) fail("indptr must have n + 1 entries");
    if (indptr[0] < 0) fail("indptr[0] must not be negative");
    for (std::int64_t i = 0; i < n; ++i)
        if (indptr[i + 1] < indptr[i]) fail("indptr must be non-decreasing");
    if (static_cast<std::int64_t>(indptr[n]) > static_cast<std::int64_t>(indices_len))
        fail("indptr[n] exceeds the length of indices");
    for (std::int64_t k = indptr[0]; k < indptr[n]; ++k)
        if (indices[k] < 0 || indices[k] >= n) fail("index out of range");
}

// Refuses, with std::invalid_argument, a column that lists one row index more
// than once (a backend would keep only one of the entries, or refuse the
// matrix). The pattern must have passed check_compressed_pattern.
inline void check_no_repeated_index(const std::string& who, int n, const int* indptr,
                                    const int* indices) {
    std::vector<int> seen_in(static_cast<std::size_t>(n), -1);  // last column listing the row
    for (int j = 0; j < n; ++j)
        for (int k = indptr[j]; k < indptr[j + 1]; ++k) {
            int& last = seen_in[static_cast<std::size_t>(indices[k])];
            if (last == j)
                throw std::invalid_argument(who + ": column " + std::to_string(j) +
                                            " repeats row index " + std::to_string(indices[k]));
            last = j;
        }
}

// 64-bit fingerprint of an int array (FNV-1a over the values), to notice a
// pattern that was rewritten in place since it was handed over.
inline std::uint64_t int_array_fingerprint(const int* data, std::size_t count) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t k = 0; k < count; ++k) {
        h ^= static_cast<std::uint32_t>(data[k]);
        h *= 1099511628211ull;
    }
    return h;
}

// Refuses, with std::invalid_argument, a value that is infinite or NaN among
// the entries indptr[0] .. indptr[n]-1 that the backends read.
template <typename Scalar>
void check_finite_values(const std::string& who, int n, const int* indptr, const Scalar* values) {
    for (int k = indptr[0]; k < indptr[n]; ++k)
        if (!std::isfinite(values[k]))
            throw std::invalid_argument(who + ": values[" + std::to_string(k) +
                                        "] is not finite");
}

}  // namespace tarvo::python
