// Native entry points of the fill-reducing ordering.
#pragma once

#include <Eigen/SparseCore>

#include <vector>

#include "ordering/options.h"
#include "solvers/types.h"

namespace tarvo {

// Orders a normalised graph (see remove_diagonal) of n >= 1 vertices: the
// patcher chosen by options.patch_method cuts it into patches, then the patch-
// based nested dissection computes the permutation.
OrderingResult compute_ordering(int n, const int* indptr, const int* indices,
                                const Options& options);

// Same, with the patch assignment given by the caller (n ids, 0 or more).
OrderingResult compute_ordering(int n, const int* indptr, const int* indices,
                                const std::vector<int>& node_to_patch, const Options& options);

// Orders any square host pattern (compressed columns or rows); values are not read.
template <typename Scalar>
OrderingResult compute_ordering(const SparseMatrixView<Scalar>& matrix, const Options& options);

// Orders the pattern of a square Eigen sparse matrix; the matrix is not modified.
template <typename Scalar>
OrderingResult compute_ordering(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& matrix,
                                const Options& options);

extern template OrderingResult compute_ordering<float>(const SparseMatrixView<float>&,
                                                       const Options&);
extern template OrderingResult compute_ordering<double>(const SparseMatrixView<double>&,
                                                        const Options&);
extern template OrderingResult compute_ordering<float>(
    const Eigen::SparseMatrix<float, Eigen::ColMajor, int>&, const Options&);
extern template OrderingResult compute_ordering<double>(
    const Eigen::SparseMatrix<double, Eigen::ColMajor, int>&, const Options&);

}  // namespace tarvo
