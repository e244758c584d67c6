// Which half of a symmetric matrix the compressed arrays hold: the mirror
// check (CHOLMOD pattern-only, cuDSS with values) and the exact sorted lower
// triangle check (PARDISO), on a table of small arrays and on every
// orientation of real matrices.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "solvers/stored_triangle.h"
#include "test_support.h"

using namespace tarvo;
using namespace tarvo::test;
using Kind = StoredEntryFault::Kind;

namespace {

// Compressed arrays given line by line: (index, value) pairs per line.
Csr lines(const std::vector<std::vector<std::pair<int, double>>>& ls) {
    Csr a;
    a.n = static_cast<int>(ls.size());
    for (const auto& l : ls) {
        for (const auto& [i, v] : l) {
            a.indices.push_back(i);
            a.values.push_back(v);
        }
        a.indptr.push_back(static_cast<int>(a.indices.size()));
    }
    return a;
}

StoredEntryFault mirrored(const Csr& a, bool with_values) {
    return find_unmirrored_entry<double>(a.n, static_cast<long long>(a.indices.size()),
                                         a.indptr.data(), a.indices.data(),
                                         with_values ? a.values.data() : nullptr);
}

StoredEntryFault sorted_lower(const Csr& a) {
    return find_entry_outside_sorted_lower(a.n, static_cast<long long>(a.indices.size()),
                                           a.indptr.data(), a.indices.data());
}

// Lines 0..2 of a 3x3 SPD tridiagonal matrix, read as CSC columns.
const Csr kFull = lines({{{0, 2}, {1, -1}}, {{0, -1}, {1, 2}, {2, -1}}, {{1, -1}, {2, 2}}});
const Csr kLower = lines({{{0, 2}, {1, -1}}, {{1, 2}, {2, -1}}, {{2, 2}}});
const Csr kUpper = lines({{{0, 2}}, {{0, -1}, {1, 2}}, {{1, -1}, {2, 2}}});
const Csr kUnequal = lines({{{0, 2}, {1, -1}}, {{0, -0.5}, {1, 2}, {2, -1}}, {{1, -1}, {2, 2}}});
const Csr kUnsorted = lines({{{1, -1}, {0, 2}}, {{1, 2}, {2, -1}}, {{2, 2}}});
const Csr kOneUnmatched = lines({{{0, 2}, {1, -1}}, {{1, 2}, {2, -1}}, {{0, -1}, {2, 2}}});

}  // namespace

// Each array against the three rules: the kind of fault found and the entry
// (line, index) it names; kind None means accepted.
TEST(StoredTriangle, TableOfArrays) {
    struct Case {
        std::string name;
        Csr a;
        Kind pattern, values, exact;  // mirror rule without / with values; sorted lower rule
        int line, index;              // entry named by the first fault found, if any
    };
    const std::vector<Case> cases = {
        {"lower triangle", kLower, Kind::None, Kind::None, Kind::None, -1, -1},
        {"full symmetric", kFull, Kind::None, Kind::None, Kind::IgnoredSide, 1, 0},
        {"upper triangle only", kUpper, Kind::MissingMirror, Kind::MissingMirror,
         Kind::IgnoredSide, 1, 0},
        {"unequal mirror values", kUnequal, Kind::None, Kind::MirrorDiffers, Kind::IgnoredSide,
         1, 0},
        {"unsorted rows", kUnsorted, Kind::None, Kind::None, Kind::NotIncreasing, 0, 0},
        {"one upper entry without mirror", kOneUnmatched, Kind::MissingMirror,
         Kind::MissingMirror, Kind::IgnoredSide, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredEntryFault p = mirrored(c.a, false), v = mirrored(c.a, true),
                               e = sorted_lower(c.a);
        EXPECT_EQ(p.kind, c.pattern);
        EXPECT_EQ(v.kind, c.values);
        EXPECT_EQ(e.kind, c.exact);
        for (const StoredEntryFault& f : {p, v, e}) {
            if (!f || f.kind == Kind::NotIncreasing) continue;
            EXPECT_EQ(f.line, c.line);
            EXPECT_EQ(f.index, c.index);
            EXPECT_EQ(c.a.indices[static_cast<std::size_t>(f.entry)], f.index);
        }
    }
}

// Arrays a backend would read out of bounds are named before anything else.
TEST(StoredTriangle, BoundsComeFirst) {
    Csr bad_index = kLower;
    bad_index.indices[1] = 3;
    Csr decreasing = kLower;
    decreasing.indptr[2] = 1;
    Csr past_end = kLower;
    past_end.indptr[3] = 6;
    Csr negative = kFull;
    negative.indices[0] = -1;
    for (const auto& [name, a, kind] :
         std::vector<std::tuple<std::string, Csr, Kind>>{
             {"index n", bad_index, Kind::IndexOutOfRange},
             {"negative index", negative, Kind::IndexOutOfRange},
             {"decreasing offsets", decreasing, Kind::BadOffsets},
             {"offsets past nnz", past_end, Kind::BadOffsets}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mirrored(a, true).kind, kind);
        EXPECT_EQ(sorted_lower(a).kind, kind);
    }
}

// Messages name the entry in the terms of the arrays' own format: a CSC
// column lists rows, a CSR row lists columns.
TEST(StoredTriangle, DescriptionsNameRowsAndColumnsOfTheFormat) {
    const StoredEntryFault f = mirrored(kUpper, false);
    EXPECT_EQ(describe_stored_entry_fault(f, SparseFormat::CSC),
              "entry (row 0, column 1) above the diagonal has no mirror (row 1, column 0) "
              "below it");
    EXPECT_EQ(describe_stored_entry_fault(f, SparseFormat::CSR),
              "entry (row 1, column 0) below the diagonal has no mirror (row 0, column 1) "
              "above it");
    EXPECT_EQ(describe_stored_entry_fault(mirrored(kUnequal, true), SparseFormat::CSR),
              "entry (row 1, column 0) below the diagonal holds -0.5 but its mirror "
              "(row 0, column 1) holds -1");
    EXPECT_EQ(describe_stored_entry_fault(sorted_lower(kUnsorted), SparseFormat::CSC),
              "column 0 lists index 0 after 1");
    EXPECT_EQ(message_of<std::invalid_argument>([] {
                  throw_stored_entry_fault("X: rule", sorted_lower(kFull), SparseFormat::CSC);
              }),
              "X: rule: entry (row 0, column 1) lies above the diagonal");
}

// Property on real matrices: the full matrix and its lower triangle pass the
// mirror rule with values, the lower triangle passes the exact rule, and the
// strict upper triangle alone (a lower triangle read the other way) fails
// both wherever the matrix has an off-diagonal entry.
TEST(StoredTriangle, RealMatricesInEveryOrientation) {
    std::vector<std::pair<std::string, Csr>> matrices = {
        {"grid 9x7 9-point", grid_laplacian(9, 7, 1, 9, 0.5)},
        {"grid 5x4x3 27-point", grid_laplacian(5, 4, 3, 27, 0.5)},
        {"1138_bus", read_matrix_market(data_dir() + "/matrices/1138_bus.mtx")}};
    for (const auto& [name, full] : matrices) {
        SCOPED_TRACE(name);
        Csr lower, upper;
        lower.n = upper.n = full.n;
        for (int j = 0; j < full.n; ++j) {
            for (int k = full.indptr[j]; k < full.indptr[j + 1]; ++k) {
                Csr& part = full.indices[k] >= j ? lower : upper;
                part.indices.push_back(full.indices[k]);
                part.values.push_back(full.values[k]);
            }
            lower.indptr.push_back(static_cast<int>(lower.indices.size()));
            upper.indptr.push_back(static_cast<int>(upper.indices.size()));
        }
        EXPECT_FALSE(mirrored(full, true));
        EXPECT_FALSE(mirrored(lower, true));
        EXPECT_FALSE(sorted_lower(lower));
        EXPECT_EQ(mirrored(upper, false).kind, Kind::MissingMirror);
        EXPECT_EQ(sorted_lower(full).kind, Kind::IgnoredSide);
    }
}
