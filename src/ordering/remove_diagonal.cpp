#include "ordering/remove_diagonal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tarvo {

// Normalises a square pattern in three linear passes and one sort per row:
// count both orientations of every off-diagonal entry per row, scatter them
// into row buckets, then sort and deduplicate each bucket (rows are short, so
// this is far cheaper than sorting all pairs together) and pack the rows.
void remove_diagonal(int n, const int* indptr, const int* indices, std::vector<int>& out_indptr,
                     std::vector<int>& out_indices) {
    if (n < 0) throw std::invalid_argument("tarvo::remove_diagonal: n must not be negative");
    if (n > 0 && indptr == nullptr)
        throw std::invalid_argument("tarvo::remove_diagonal: null indptr");
    if (n > 0 && indptr[0] < 0)
        throw std::invalid_argument("tarvo::remove_diagonal: indptr[0] must not be negative");

    // Pass 1: validate and count both orientations of every off-diagonal entry.
    std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 0; i < n; ++i) {
        const int begin = indptr[i];
        const int end = indptr[i + 1];
        if (end <= begin) continue;
        if (indices == nullptr)
            throw std::invalid_argument("tarvo::remove_diagonal: null indices");
        for (int k = begin; k < end; ++k) {
            const int j = indices[k];
            if (j < 0 || j >= n)
                throw std::invalid_argument("tarvo::remove_diagonal: index out of range");
            if (j == i) continue;
            ++start[i + 1];
            ++start[j + 1];
        }
    }
    for (int i = 0; i < n; ++i) start[i + 1] += start[i];
    const std::int64_t total = n > 0 ? start[n] : 0;

    // Pass 2: scatter the neighbours into their row buckets.
    std::vector<int> bucket(static_cast<std::size_t>(total));
    std::vector<std::int64_t> fill(start.begin(), start.end() - (n > 0 ? 1 : 0));
    for (int i = 0; i < n; ++i) {
        const int begin = indptr[i];
        const int end = indptr[i + 1];
        for (int k = begin; k < end; ++k) {
            const int j = indices[k];
            if (j == i) continue;
            bucket[static_cast<std::size_t>(fill[i]++)] = j;
            bucket[static_cast<std::size_t>(fill[j]++)] = i;
        }
    }

    // Pass 3: sort and deduplicate every row in place; remember its new length.
    std::vector<int> length(static_cast<std::size_t>(n), 0);
#pragma omp parallel for schedule(dynamic, 1024) if (total > 200000)
    for (int i = 0; i < n; ++i) {
        int* first = bucket.data() + start[i];
        int* last = bucket.data() + start[i + 1];
        std::sort(first, last);
        length[i] = static_cast<int>(std::unique(first, last) - first);
    }

    // Pass 4: offsets and packed rows.
    out_indptr.assign(static_cast<std::size_t>(n) + 1, 0);
    std::int64_t running = 0;
    for (int i = 0; i < n; ++i) {
        running += length[i];
        if (running > std::numeric_limits<int>::max())
            throw std::length_error(
                "tarvo::remove_diagonal: graph has too many entries for int32 offsets");
        out_indptr[i + 1] = static_cast<int>(running);
    }
    out_indices.resize(static_cast<std::size_t>(running));
#pragma omp parallel for schedule(static) if (total > 200000)
    for (int i = 0; i < n; ++i)
        std::copy(bucket.data() + start[i], bucket.data() + start[i] + length[i],
                  out_indices.data() + out_indptr[i]);
}

}  // namespace tarvo
