/*
 * Builds grid Laplacians column by column, straight into the lower-triangle storage of a
 * BenchCase. forward_offsets picks the neighbours that come later in lexicographic order, so every
 * stored off-diagonal has its row below its column. grid_case writes each column's diagonal
 * followed by its forward neighbours, then derives the adjacency graph from the finished matrix.
 */
#include "grid_cases.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace tarvo::bench {

// Offsets (dx, dy, dz) of the neighbours that follow a vertex in lexicographic order.
static std::vector<std::array<int, 3>> forward_offsets(int stencil) {
    std::vector<std::array<int, 3>> offs;
    // The 5- and 7-point half stencils need one positive step per axis only.
    if (stencil == 5) return {{1, 0, 0}, {0, 1, 0}};
    if (stencil == 7) return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    if (stencil != 27) throw std::invalid_argument("grid_case: stencil must be 5, 7 or 27");
    // This keeps the 13 of the 26 box offsets whose first nonzero component, taken in the order
    // dz, dy, dx, is positive, so each later neighbour appears once.
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dz > 0 || (dz == 0 && (dy > 0 || (dy == 0 && dx > 0))))
                    offs.push_back({dx, dy, dz});
    return offs;
}

std::string grid_case_name(int nx, int ny, int nz, int stencil) {
    if (stencil == 5) return "grid2d_5pt_" + std::to_string(nx) + "x" + std::to_string(ny);
    return "grid3d_" + std::to_string(stencil) + "pt_" + std::to_string(nx) + "x" +
           std::to_string(ny) + "x" + std::to_string(nz);
}

BenchCase grid_case(int nx, int ny, int nz, int stencil) {
    if (nx < 1 || ny < 1 || nz < 1) throw std::invalid_argument("grid_case: empty grid");
    const auto offs = forward_offsets(stencil);
    // Twice the forward offsets is the full stencil's neighbour count: 4, 6 or 26. Boundary
    // vertices lose neighbours but keep this diagonal, which makes their rows strictly dominant.
    const double diag = static_cast<double>(2 * offs.size());
    const long long n64 = static_cast<long long>(nx) * ny * nz;
    // The cap keeps n, and every index built from it, within int.
    if (n64 > 100000000) throw std::invalid_argument("grid_case: grid too large");
    const int n = static_cast<int>(n64);

    BenchCase c;
    c.name = grid_case_name(nx, ny, nz, stencil);
    c.family = stencil == 5 ? "grid2d" : stencil == 7 ? "grid3d7" : "grid3d27";
    c.kind = stencil == 5 ? "plane" : "volume";
    SymMatrix& a = c.matrix;
    a.n = n;
    a.colptr.assign(static_cast<size_t>(n) + 1, 0);
    a.rowind.reserve(static_cast<size_t>(n) * (offs.size() + 1));
    a.values.reserve(a.rowind.capacity());
    std::vector<int> col;
    for (int z = 0; z < nz; ++z) {
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                // The loops run z, y, x from outermost to innermost, so j visits 0 .. n-1 in order
                // and colptr[j + 1] can be set as soon as column j ends. Example: on a 5-point 3 x
                // 2 grid, x = 2, y = 1 gives j = 5.
                const int j = (z * ny + y) * nx + x;
                col.clear();
                for (const auto& o : offs) {
                    const int xx = x + o[0], yy = y + o[1], zz = z + o[2];
                    // Neighbours outside the grid are dropped, which gives the Dirichlet boundary.
                    if (xx < 0 || xx >= nx || yy < 0 || yy >= ny || zz < 0 || zz >= nz) continue;
                    col.push_back((zz * ny + yy) * nx + xx);
                }
                // Sorting keeps each column's off-diagonal rows ascending after its diagonal.
                std::sort(col.begin(), col.end());
                a.rowind.push_back(j);
                a.values.push_back(diag);
                for (int i : col) {
                    a.rowind.push_back(i);
                    a.values.push_back(-1.0);
                }
                a.colptr[static_cast<size_t>(j) + 1] = static_cast<int>(a.rowind.size());
            }
        }
    }
    // The graph is read off the finished matrix, so this must come after every column is written.
    c.graph = normalised_graph(a);
    return c;
}

}  // namespace tarvo::bench
