// Symmetric test matrices of the benchmark: lower triangle in compressed columns
// plus the normalised graph that every ordering receives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::bench {

// An SPD matrix stored by its lower triangle (diagonal included) in compressed
// columns, rows ascending within each column.
struct SymMatrix {
    int n = 0;
    std::vector<int> colptr{0};
    std::vector<int> rowind;
    std::vector<double> values;

    std::int64_t lower_nnz() const { return static_cast<std::int64_t>(rowind.size()); }
    // Entries of the full matrix (both triangles, diagonal once).
    std::int64_t full_nnz() const;
};

// The graph every ordering is timed on: pattern of A + A^T without diagonal,
// compressed rows, sorted, as tarvo::remove_diagonal produces it.
struct Graph {
    int n = 0;
    std::vector<int> indptr{0};
    std::vector<int> indices;
};

// One benchmark input: where it came from, its matrix and its graph.
struct BenchCase {
    std::string name;    // unique, file-name safe
    std::string family;  // grid2d, grid3d7, grid3d27, matrix, mesh
    std::string kind;    // surface, volume, plane, graph, general: what the mesh describes
    SymMatrix matrix;
    Graph graph;
};

// Undirected edge list over n vertices; pairs in any order, duplicates allowed.
using EdgeList = std::vector<std::pair<int, int>>;

// Graph Laplacian of the edges plus `shift` on the diagonal (unit weights):
// diagonal degree + shift, off-diagonal -1. Self loops and duplicates are dropped.
SymMatrix laplacian_from_edges(int n, EdgeList edges, double shift);

// Lower-triangle matrix from symmetric triplets; an entry above the diagonal is
// mirrored below, duplicates are summed.
SymMatrix lower_from_triplets(int n, const std::vector<int>& rows, const std::vector<int>& cols,
                              const std::vector<double>& vals);

// y = A x for the symmetric matrix held by its lower triangle.
void symmetric_matvec(const SymMatrix& a, const std::vector<double>& x, std::vector<double>& y);

// Largest absolute row sum of the symmetric matrix (infinity norm).
double symmetric_norm_inf(const SymMatrix& a);

// Normalised graph of the matrix through tarvo::remove_diagonal.
Graph normalised_graph(const SymMatrix& a);

}  // namespace tarvo::bench
