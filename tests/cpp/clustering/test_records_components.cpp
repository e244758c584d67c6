// Options record defaults, bit set layout and connected-component labelling.
#include <gtest/gtest.h>

#include <numeric>
#include <type_traits>

#include "clustering/create_clusters.h"
#include "clustering_fixtures.h"

using clustering_test::Csr;
using clustering_test::graph_from_edges;

TEST(LloydRecords, OptionsDefaultsAndFieldOrder) {
    const LloydOptions o{};
    // The checks below cover each default of a value-initialised LloydOptions. The reserved field
    // sits third and defaults to 3.
    EXPECT_EQ(o.seed_method, 0);
    EXPECT_EQ(o.backend, 0);
    EXPECT_EQ(o.reserved, 3);
    EXPECT_EQ(o.lloyd_iters, 1);
    EXPECT_EQ(o.max_iters, 100);
    EXPECT_EQ(o.morton_bits, 10);
    EXPECT_EQ(o.seed, 42);
    EXPECT_FALSE(o.enable_merge);
    EXPECT_TRUE(o.enable_split);
    EXPECT_FALSE(o.use_connected_components);
    EXPECT_EQ(o.verbosity, 0);
    // verbosity is one unsigned byte, so the aggregate's last value, 9, fits without narrowing.
    static_assert(std::is_same_v<decltype(LloydOptions::verbosity), uint8_t>);
    static_assert(std::is_aggregate_v<LloydOptions>);
    // Field order as filled by aggregate initialisation.
    const LloydOptions p{2, 1, 3, 4, 5, 6, 7, true, false, true, 9};
    // The third initialiser, 3, fills reserved, so every later value lands one field further on: 4
    // goes to lloyd_iters, 5 to max_iters and so on.
    EXPECT_EQ(p.seed_method, 2);
    EXPECT_EQ(p.backend, 1);
    EXPECT_EQ(p.lloyd_iters, 4);
    EXPECT_EQ(p.max_iters, 5);
    EXPECT_EQ(p.morton_bits, 6);
    EXPECT_EQ(p.seed, 7);
    EXPECT_TRUE(p.enable_merge);
    EXPECT_FALSE(p.enable_split);
    EXPECT_TRUE(p.use_connected_components);
    EXPECT_EQ(p.verbosity, 9);
}

TEST(LloydRecords, BitArrayLayout) {
    // 13 bits need (13 + 7) / 8 = 2 bytes. A full array also sets the three padding bits of the
    // last byte, which is why byte 1 reads 0xFF.
    Lloyd::BitArray a = Lloyd::make_full_bit_array(13);
    EXPECT_EQ(a.size, 13);
    ASSERT_EQ(a.bits.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(a.bits[1]), 0xFFu);
    Lloyd::clear_all_bits(a);
    Lloyd::set_bit(a, 9);
    EXPECT_EQ(static_cast<unsigned char>(a.bits[0]), 0u);
    EXPECT_EQ(static_cast<unsigned char>(a.bits[1]), 0x02u);  // bit 9 = bit 1 of byte 1
    EXPECT_TRUE(Lloyd::is_active(&a, 9));
    EXPECT_FALSE(Lloyd::is_active(&a, 8));
    // A null mask counts every vertex as active.
    EXPECT_TRUE(Lloyd::is_active(nullptr, 8));
    EXPECT_TRUE(Lloyd::make_full_bit_array(0).bits.empty());
}

TEST(ConnectedComponents, Cases) {
    struct Case {
        const char* name;
        Csr g;
        std::vector<int> labels;
        std::vector<int> sizes;
    };
    const std::vector<Case> cases = {
        {"empty", graph_from_edges(0, {}), {}, {}},
        {"no edges", graph_from_edges(4, {}), {0, 1, 2, 3}, {1, 1, 1, 1}},
        {"interleaved", graph_from_edges(6, {{0, 2}, {2, 4}, {1, 3}, {3, 5}}),
         {0, 1, 0, 1, 0, 1}, {3, 3}},
        {"numbered by lowest vertex", graph_from_edges(5, {{4, 0}, {1, 3}}),
         {0, 1, 2, 1, 0}, {2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo::test::LogCapture log;
        // The outputs start filled with stale values (nine 7s, {99}, -5), so the expectations show
        // that each output is replaced rather than appended to.
        std::vector<int> labels{7, 7, 7, 7, 7, 7, 7, 7, 7};
        std::vector<int> sizes{99};
        int num_cc = -5;
        compute_connected_components(c.g.n, c.g.indptr.data(), c.g.indices.data(), labels, num_cc,
                                     sizes);
        // Components are numbered in order of their lowest vertex. With edges 4-0 and 1-3, vertex
        // 0 starts component 0 (taking 4), vertex 1 starts component 1 (taking 3), and vertex 2 is
        // alone as component 2.
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(num_cc, static_cast<int>(c.sizes.size()));
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0), c.g.n);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Connected components: " + std::to_string(num_cc));
        // The second log line must begin with the same count followed by " (". rfind from position
        // 0 returns 0 only for such a prefix.
        EXPECT_EQ(lines[1].rfind("Connected components: " + std::to_string(num_cc) + " (", 0),
                  0u);
    }
}
