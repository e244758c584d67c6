// Backend selector and the non-owning matrix views of the solver front end.
#pragma once

#include <cstdint>

namespace tarvo {

enum class LinSysSolverType : std::int32_t { CPU_CHOLMOD = 0, CPU_MKL = 1, GPU_CUDSS = 2 };

enum class SparseFormat : std::int32_t { CSC = 0, CSR = 1 };

enum class MemoryLocation : std::int32_t { HOST = 0, DEVICE = 1 };

// Non-owning view of a square sparse matrix in compressed form. The all-zero
// view (counts 0, pointers null, CSC, HOST) stands for "no matrix".
template <typename Scalar>
struct SparseMatrixView {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t nnz = 0;
    const int* outer = nullptr;   // rows + 1 offsets
    const int* inner = nullptr;   // nnz indices
    const Scalar* values = nullptr;
    SparseFormat format = SparseFormat::CSC;
    MemoryLocation location = MemoryLocation::HOST;
};

// Non-owning column-major dense block; entry (i, j) is values[i + j * ld],
// with ld read as rows when it is 0.
template <typename Scalar>
struct DenseMatrixView {
    Scalar* values = nullptr;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t ld = 0;
    MemoryLocation location = MemoryLocation::HOST;
};

}  // namespace tarvo
