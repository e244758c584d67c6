#include "ordering/remove_diagonal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tarvo {

void remove_diagonal(int n, const int* indptr, const int* indices, std::vector<int>& out_indptr,
                     std::vector<int>& out_indices) {
    if (n < 0) throw std::invalid_argument("tarvo::remove_diagonal: n must not be negative");
    if (n > 0 && indptr == nullptr)
        throw std::invalid_argument("tarvo::remove_diagonal: null indptr");
    if (n > 0 && indptr[0] < 0)
        throw std::invalid_argument("tarvo::remove_diagonal: indptr[0] must not be negative");

    // Both orientations of every off-diagonal entry, as (row << 32 | col) keys,
    // so that one integer sort orders them by row, then column.
    std::vector<std::uint64_t> pairs;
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
            pairs.push_back((static_cast<std::uint64_t>(i) << 32) | static_cast<std::uint32_t>(j));
            pairs.push_back((static_cast<std::uint64_t>(j) << 32) | static_cast<std::uint32_t>(i));
        }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    if (pairs.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("tarvo::remove_diagonal: graph has too many entries for int32 offsets");

    out_indptr.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint64_t p : pairs) ++out_indptr[static_cast<std::size_t>(p >> 32) + 1];
    for (int i = 0; i < n; ++i) out_indptr[i + 1] += out_indptr[i];

    // The list is sorted, so writing in list order fills every row ascending.
    out_indices.resize(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k)
        out_indices[k] = static_cast<int>(static_cast<std::uint32_t>(pairs[k]));
}

}  // namespace tarvo
