// Graph normalisation: table of small patterns, bad input, randomized oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

#include "ordering/remove_diagonal.h"

namespace {

struct Graph {
    std::vector<int> indptr, indices;
};

// The output vectors start with unrelated contents, so each case also checks that remove_diagonal
// replaces its outputs instead of appending to them.
Graph normalise(int n, const std::vector<int>& indptr, const std::vector<int>& indices) {
    Graph g;
    g.indptr = {42, 42};  // earlier contents must be discarded
    g.indices = {7};
    tarvo::remove_diagonal(n, indptr.data(), indices.data(), g.indptr, g.indices);
    return g;
}

struct Case {
    const char* name;
    int n;
    std::vector<int> indptr, indices;
    std::vector<int> want_indptr, want_indices;
};

}  // namespace

// In the expected outputs, each row lists its off-diagonal neighbours once, in ascending order,
// and every entry is mirrored into the other row. In "duplicates and both triangles", row 0 reads
// {1,1,0} and row 1 reads {0,1}. Dropping the diagonal and the duplicates gives row 0 = {1} and
// row 1 = {0}, so indptr is {0,1,2}. The last two cases read row i from indptr[i] to indptr[i+1].
// A row whose end is below its start, such as row 1 in {0,2,1,2}, adds nothing.
TEST(RemoveDiagonal, TableOfPatterns) {
    const Case cases[] = {
        {"n = 0", 0, {0}, {}, {0}, {}},
        {"diagonal only", 3, {0, 1, 2, 3}, {0, 1, 2}, {0, 0, 0, 0}, {}},
        {"no entries", 2, {0, 0, 0}, {}, {0, 0, 0}, {}},
        {"duplicates and both triangles", 2, {0, 3, 5}, {1, 1, 0, 0, 1}, {0, 1, 2}, {1, 0}},
        {"upper triangle only", 3, {0, 3, 5, 6}, {0, 1, 2, 1, 2, 2}, {0, 2, 4, 6},
         {1, 2, 0, 2, 0, 1}},
        {"lower triangle only", 3, {0, 1, 3, 6}, {0, 0, 1, 0, 1, 2}, {0, 2, 4, 6},
         {1, 2, 0, 2, 0, 1}},
        {"unsorted rows", 4, {0, 3, 3, 3, 3}, {3, 0, 2}, {0, 2, 2, 3, 4}, {2, 3, 0, 0}},
        {"offsets not starting at 0", 2, {2, 3, 3}, {9, 9, 1}, {0, 1, 2}, {1, 0}},
        {"decreasing offsets contribute nothing", 3, {0, 2, 1, 2}, {1, 2, 0}, {0, 2, 3, 4},
         {1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g = normalise(c.n, c.indptr, c.indices);
        EXPECT_EQ(g.indptr, c.want_indptr);
        EXPECT_EQ(g.indices, c.want_indices);
    }
}

// Each call breaks one input rule: a negative n, a negative first offset, a column index of n or
// above, a negative column index, or a null indptr. Every one must throw std::invalid_argument.
TEST(RemoveDiagonal, RejectsInputOutsideItsDomain) {
    std::vector<int> op, oi;
    const std::vector<int> ok_ptr = {0, 1, 2};
    EXPECT_THROW(tarvo::remove_diagonal(-1, ok_ptr.data(), nullptr, op, oi), std::invalid_argument);
    const std::vector<int> neg_start = {-1, 1, 2}, idx = {1, 0};
    EXPECT_THROW(tarvo::remove_diagonal(2, neg_start.data(), idx.data(), op, oi),
                 std::invalid_argument);
    const std::vector<int> too_big = {2, 0}, negative = {-1, 0};
    EXPECT_THROW(tarvo::remove_diagonal(2, ok_ptr.data(), too_big.data(), op, oi),
                 std::invalid_argument);
    EXPECT_THROW(tarvo::remove_diagonal(2, ok_ptr.data(), negative.data(), op, oi),
                 std::invalid_argument);
    EXPECT_THROW(tarvo::remove_diagonal(2, nullptr, idx.data(), op, oi), std::invalid_argument);
}

// Builds random rows, including diagonal entries and repeated entries, and compares each output
// row with a std::set oracle. The oracle drops self loops and adds both directions of every entry.
// Iterating a set yields sorted unique values, which is the expected row.
TEST(RemoveDiagonal, RandomPatternsMatchSetOracle) {
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 50; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 60);
        // m ranges from 0 to 4n, so some trials have no entries and others have repeated pairs.
        const int m = static_cast<int>(rng() % (4 * n + 1));
        std::vector<std::vector<int>> rows(n);
        for (int k = 0; k < m; ++k) rows[rng() % n].push_back(static_cast<int>(rng() % n));
        std::vector<int> indptr{0}, indices;
        for (auto& r : rows) {
            indices.insert(indices.end(), r.begin(), r.end());
            indptr.push_back(static_cast<int>(indices.size()));
        }
        std::vector<std::set<int>> oracle(n);
        for (int i = 0; i < n; ++i)
            for (int j : rows[i])
                if (i != j) {
                    oracle[i].insert(j);
                    oracle[j].insert(i);
                }
        Graph g = normalise(n, indptr, indices);
        ASSERT_EQ(static_cast<int>(g.indptr.size()), n + 1);
        for (int i = 0; i < n; ++i) {
            std::vector<int> got(g.indices.begin() + g.indptr[i], g.indices.begin() + g.indptr[i + 1]);
            EXPECT_EQ(got, std::vector<int>(oracle[i].begin(), oracle[i].end())) << "row " << i;
        }
    }
}

TEST(RemoveDiagonal, LargeRandomPatternMatchesSortedPairOracle) {
    // Large enough for the rows to be sorted on several threads.
    std::mt19937 rng(99);
    const int n = 50000;
    std::vector<int> indptr{0}, indices;
    for (int i = 0; i < n; ++i) {
        const int deg = static_cast<int>(rng() % 7);
        for (int d = 0; d < deg; ++d) indices.push_back(static_cast<int>(rng() % n));
        indptr.push_back(static_cast<int>(indices.size()));
    }
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i)
        for (int k = indptr[i]; k < indptr[i + 1]; ++k)
            if (indices[k] != i) {
                pairs.emplace_back(i, indices[k]);
                pairs.emplace_back(indices[k], i);
            }
    // Once sorted by row and then by column and deduplicated, the k-th pair is exactly output
    // entry k. One scan therefore checks row lengths, offsets and order together.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    Graph g = normalise(n, indptr, indices);
    // The size checks come first, so pairs[k] below stays in range.
    ASSERT_EQ(g.indices.size(), pairs.size());
    ASSERT_EQ(g.indptr.back(), static_cast<int>(pairs.size()));
    for (int i = 0; i < n; ++i)
        for (int k = g.indptr[i]; k < g.indptr[i + 1]; ++k)
            ASSERT_EQ(pairs[k], std::make_pair(i, g.indices[k])) << "row " << i;
}
