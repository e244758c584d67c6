// Ordering driver: valid permutations and separating trees on real and
// generated graphs, the direct-level choice, etree layout, bad input.
#include <gtest/gtest.h>
#include <omp.h>

#include <stdexcept>

#include "dissection_checks.h"
#include "ordering/ordering_driver.h"
#include "test_support.h"

using tarvo::Options;
using namespace tarvo::test;

TEST(OrderingDriver, GridGivesSeparatingTree) {
    const Csr g = normalised_graph(grid_laplacian(30, 30, 1, 5));
    Options o;
    o.compute_etree = true;
    const auto r = order(g, box_patches(30, 30, 1, 5, 5, 1), o);
    check_etree_result(g, r);
    EXPECT_EQ(r.etree.size(), 63u);  // 36 patches: L = 5
}
