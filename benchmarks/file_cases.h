// Readers of the shared data files: each turns one file into a benchmark case.
#pragma once

#include <string>

#include "sym_matrix.h"

namespace tarvo::bench {

// Matrix Market coordinate file with symmetric storage. Real or integer values
// are taken as they are; a pattern-only file becomes its graph Laplacian + I.
// Throws std::runtime_error for anything else (complex, general, array form).
BenchCase read_matrix_market_case(const std::string& path);

// Triangle or polygon mesh (.off, .obj), tetrahedral Medit mesh (.mesh) or METIS
// graph (.graph): the vertex adjacency becomes a graph Laplacian + I. Vertices
// that no element references are dropped before numbering.
BenchCase read_mesh_case(const std::string& path);

// The case name of a file: its base name with the extension's dot as '_'.
std::string case_name_of(const std::string& path);

}  // namespace tarvo::bench
