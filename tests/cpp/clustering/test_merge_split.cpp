// Merging and splitting of clusters between outer iterations.
#include <gtest/gtest.h>

#include "clustering/merge_split.h"
#include "clustering_fixtures.h"

using clustering_test::Csr;
using clustering_test::graph_from_edges;
using clustering_test::path_graph;

namespace {

// Counts how many labels fall in each index 0 .. k-1; labels outside that range, such as -1, are
// skipped. For example, {0, -1, 1, 1} with k = 2 gives {1, 2}.
std::vector<int> count(const std::vector<int>& labels, int k) {
    std::vector<int> sizes(k, 0);
    for (int x : labels)
        if (x >= 0 && x < k) ++sizes[x];
    return sizes;
}

}  // namespace

TEST(MergeClusters, RenumberingFixtures) {
    struct Case {
        const char* name;
        Csr g;
        std::vector<int> labels, seeds;
        int patch_size;
        int merged;
        std::vector<int> labels_after, seeds_after;
        std::vector<bool> changed;
    };
    // In the k = 5 case the sizes are {1, 1, 5, 1, 1} with patch_size 2. Clusters 0 and 1 become
    // one cluster with index 0 and seed 0. Clusters 3 and 4 end up at index 1 with seed 7, so only
    // k - merged = 3 seeds remain. A pair merges when its summed size is at most patch_size, and
    // clusters that meet only across a -1 vertex are not counted as neighbours.
    const std::vector<Case> cases = {
        {"three adjacent clusters, only the smallest sum merges",
         graph_from_edges(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 3}}),
         {0, 1, 1, 2, 2, 2}, {0, 1, 3}, 10, 1,
         {0, 0, 0, 1, 1, 1}, {0, 3}, {false, true, false}},
        {"k=5, merges (0,1) and (3,4)", path_graph(9),
         {0, 1, 2, 2, 2, 2, 2, 3, 4}, {0, 1, 4, 7, 8}, 2, 2,
         {0, 0, 2, 2, 2, 2, 2, 1, 1}, {0, 7, 4}, {false, true, false, false, true}},
        {"k=6, merges (0,4) and (1,3): cluster 5 moves twice", path_graph(14),
         {0, 4, 2, 2, 2, 2, 2, 1, 3, 5, 5, 5, 5, 5}, {0, 7, 4, 8, 1, 11}, 2, 2,
         {0, 0, 2, 2, 2, 2, 2, 1, 1, 3, 3, 3, 3, 3}, {0, 7, 4, 11},
         {false, false, false, true, true, false}},
        {"sum equal to patch_size merges", path_graph(5), {0, 0, 1, 1, 1}, {0, 2}, 5, 1,
         {0, 0, 0, 0, 0}, {0}, {false, true}},
        {"sum above patch_size does not merge", path_graph(5), {0, 0, 1, 1, 1}, {0, 2}, 4, 0,
         {0, 0, 1, 1, 1}, {0, 2}, {false, false}},
        {"clusters touching through -1 are not adjacent", path_graph(3), {0, -1, 1}, {0, 2}, 10,
         0, {0, -1, 1}, {0, 2}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> labels = c.labels, seeds = c.seeds;
        // This starts with a single true so the expectation shows that merge_clusters replaces the
        // vector with one flag per original cluster. It is not extended.
        std::vector<bool> changed{true};
        // k is read before the call because merge_clusters shrinks seeds to k - merged entries.
        const int k = static_cast<int>(seeds.size());
        // The sizes come from the labels before the merge, as the function's precondition
        // requires.
        const int merged = Lloyd::merge_clusters(c.g.indptr.data(), c.g.indices.data(), c.g.n,
                                                 labels, count(labels, k), k, c.patch_size, seeds,
                                                 changed);
        EXPECT_EQ(merged, c.merged);
        EXPECT_EQ(labels, c.labels_after);
        EXPECT_EQ(seeds, c.seeds_after);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(SplitClusters, AddsFirstSameClusterNeighbourOfOversizedSeeds) {
    // Cluster 0 = {0,1,2} (seed 1), cluster 1 = {3,4,5,6} (seed 3), cluster 2 =
    // {7,8,9,10} with seed 8 whose neighbours all carry other labels.
    const Csr g = graph_from_edges(
        11, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {8, 0}, {8, 4}, {7, 9}, {9, 10},
             {10, 7}});
    const std::vector<int> labels{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2};
    struct Case {
        int patch_size;
        std::vector<int> seeds_after;
    };
    // With patch_size 3 the sizes are {3, 4, 4}, so clusters 1 and 2 are oversized. Seed 3 gains
    // its same-label neighbour 4. Every neighbour of seed 8 (vertices 0 and 4) carries another
    // label, so it gains nothing. With patch_size 4 no size exceeds it, so nothing is split. With
    // patch_size 2 all three clusters split, and seed 1's first neighbour 0 is appended before 4,
    // in cluster order.
    for (const Case& c : std::vector<Case>{{3, {1, 3, 8, 4}}, {4, {1, 3, 8}}, {2, {1, 3, 8, 0, 4}}}) {
        SCOPED_TRACE(c.patch_size);
        std::vector<int> seeds{1, 3, 8};
        const int added = Lloyd::split_clusters(g.indptr.data(), g.indices.data(), labels,
                                                count(labels, 3), c.patch_size, seeds);
        EXPECT_EQ(seeds, c.seeds_after);
        // The return value equals the number of seeds appended to the end of seeds.
        EXPECT_EQ(added, static_cast<int>(c.seeds_after.size()) - 3);
    }
}

TEST(MergeAndSplit, FlagsLogLinesAndSizesAfterMerge) {
    const Csr g = path_graph(14);
    // The sizes are {1, 1, 5, 1, 1, 5} for clusters 0 .. 5, judged against patch_size 2. Only
    // clusters 2 and 5 exceed it. Their seeds 4 and 11 gain the neighbours 3 and 10.
    const std::vector<int> labels0{0, 4, 2, 2, 2, 2, 2, 1, 3, 5, 5, 5, 5, 5};
    const std::vector<int> seeds0{0, 7, 4, 8, 1, 11};
    struct Case {
        bool merge, split;
        std::vector<int> seeds_after;
        std::string merged_line, split_line;
    };
    const std::vector<Case> cases = {
        {false, false, seeds0, "  merge_and_split: merged 0 cluster pairs",
         "  merge_and_split: split 0 oversized clusters"},
        // Without merging, clusters 2 and 5 are oversized.
        {false, true, {0, 7, 4, 8, 1, 11, 3, 10}, "  merge_and_split: merged 0 cluster pairs",
         "  merge_and_split: split 2 oversized clusters"},
        // After merging, cluster 5 (now 3) is judged by its own size and the
        // merged clusters are not split.
        {true, true, {0, 7, 4, 11, 3, 10}, "  merge_and_split: merged 2 cluster pairs",
         "  merge_and_split: split 2 oversized clusters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.merge) + std::to_string(c.split));
        LloydOptions o{};
        o.enable_merge = c.merge;
        o.enable_split = c.split;
        std::vector<int> labels = labels0, seeds = seeds0;
        std::vector<bool> changed;
        tarvo::test::LogCapture log;
        Lloyd::merge_and_split_clusters(g.indptr.data(), g.indices.data(), g.n, labels,
                                        count(labels0, 6), 6, 2, o, seeds, changed);
        EXPECT_EQ(seeds, c.seeds_after);
        // changed is sized to the six original clusters even when merging is disabled.
        EXPECT_EQ(changed.size(), 6u);
        if (!c.merge) {
            EXPECT_EQ(labels, labels0);
            EXPECT_EQ(changed, std::vector<bool>(6, false));
        }
        // Both steps log exactly one line each, with a count of zero when the step is switched
        // off.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{c.merged_line, c.split_line}));
    }
}
