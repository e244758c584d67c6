// Graph normalisation: the pattern of A + A^T without diagonal.
#pragma once

#include <vector>

namespace tarvo {

// Builds the normalised graph of a square sparse pattern: the pattern of A + A^T
// without diagonal entries, in compressed rows, each row sorted ascending without
// duplicates. Compressed columns and compressed rows of the same matrix give the
// same graph. Only entries indptr[0] .. indptr[n] - 1 of `indices` are read; a row
// whose end offset does not exceed its start contributes nothing.
//
// Throws std::invalid_argument for n < 0, null arrays with n > 0, indptr[0] < 0
// or an index outside 0 .. n-1, and std::length_error when the output would need
// more than INT32_MAX entries.
void remove_diagonal(int n, const int* indptr, const int* indices, std::vector<int>& out_indptr,
                     std::vector<int>& out_indices);

}  // namespace tarvo
