// Grid Laplacians: the structured inputs of the benchmark.
#pragma once

#include <string>

#include "sym_matrix.h"

namespace tarvo::bench {

// Dirichlet Laplacian of an nx x ny x nz grid (nz = 1 for 2D), lexicographic
// numbering. stencil 5 (2D) or 7 (3D) couples the axis neighbours, 27 (3D) every
// neighbour of the 3 x 3 x 3 box; off-diagonals -1, diagonal the full stencil's
// neighbour count, so the matrix is SPD. Fills matrix and graph of the case.
BenchCase grid_case(int nx, int ny, int nz, int stencil);

// The case name grid_case gives the same grid.
std::string grid_case_name(int nx, int ny, int nz, int stencil);

}  // namespace tarvo::bench
