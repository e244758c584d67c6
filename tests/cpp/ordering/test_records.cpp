// Defaults and enumerator values of the shared records.
#include <gtest/gtest.h>

#include <type_traits>

#include "ordering/options.h"
#include "solvers/types.h"

using tarvo::Options;

// Checks every default of a value-initialised Options, one field at a time in declaration order.
// The static_assert makes Options byte-copyable, so adding a member with its own copy logic, such
// as a std::vector or std::string, stops this test from compiling.
TEST(Records, OptionsDefaultsInFieldOrder) {
    const Options o;
    EXPECT_EQ(o.nd_levels, 9);
    EXPECT_EQ(o.patch_size, 512);
    EXPECT_EQ(o.separator_method, Options::SeparatorMethod::QUOTIENT);
    EXPECT_EQ(o.direct_separator_max_level, -1);
    EXPECT_EQ(o.direct_separator_min_nodes, -1);
    EXPECT_FALSE(o.compute_etree);
    EXPECT_TRUE(o.use_gpu);
    EXPECT_EQ(o.local_method, Options::LocalMethod::AMD);
    EXPECT_EQ(o.patch_method, Options::PatchMethod::GREEDY);
    EXPECT_EQ(o.lloyd_iters, 2);
    EXPECT_EQ(o.lloyd_seed, 42);
    EXPECT_EQ(o.lloyd_seed_method, Options::LloydSeedMethod::RANDOM);
    static_assert(std::is_trivially_copyable_v<Options>);
}

// True only when E's underlying type is the same type as std::int32_t.
template <typename E>
constexpr bool signed32 = std::is_same_v<std::underlying_type_t<E>, std::int32_t>;

TEST(Records, EnumeratorValuesAndUnderlyingTypes) {
    static_assert(signed32<Options::SeparatorMethod> && signed32<Options::LocalMethod> &&
                  signed32<Options::PatchMethod> && signed32<Options::LloydSeedMethod> &&
                  signed32<tarvo::LinSysSolverType> && signed32<tarvo::SparseFormat> &&
                  signed32<tarvo::MemoryLocation>);
    struct Case {
        int actual, expected;
    };
    // Pins each enumerator to its integer value, so reordering an enum or inserting an enumerator
    // fails here. For example, a new member placed before QUOTIENT would move QUOTIENT from 1 to
    // 2.
    const Case cases[] = {
        {int(Options::SeparatorMethod::AUTO), 0},    {int(Options::SeparatorMethod::QUOTIENT), 1},
        {int(Options::SeparatorMethod::DIRECT_METIS), 2},
        {int(Options::LocalMethod::AMD), 0},         {int(Options::LocalMethod::METIS), 1},
        {int(Options::LocalMethod::NONE), 2},        {int(Options::PatchMethod::LLOYD), 0},
        {int(Options::PatchMethod::METIS), 1},       {int(Options::PatchMethod::GREEDY), 2},
        {int(Options::LloydSeedMethod::RANDOM), 0},  {int(Options::LloydSeedMethod::MORTON), 1},
        {int(Options::LloydSeedMethod::FPS), 2},     {int(tarvo::LinSysSolverType::CPU_CHOLMOD), 0},
        {int(tarvo::LinSysSolverType::CPU_MKL), 1},  {int(tarvo::LinSysSolverType::GPU_CUDSS), 2},
        {int(tarvo::SparseFormat::CSC), 0},          {int(tarvo::SparseFormat::CSR), 1},
        {int(tarvo::MemoryLocation::HOST), 0},       {int(tarvo::MemoryLocation::DEVICE), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Records, OrderingResultStartsEmpty) {
    tarvo::OrderingResult r;
    EXPECT_TRUE(r.perm.empty());
    EXPECT_TRUE(r.etree.empty());
}

// Value-initialising with {} zeroes every field. The format and location checks therefore depend
// on CSC and HOST being the enumerators pinned to 0 above. The aggregate static_asserts keep {} as
// member-wise zeroing rather than a constructor call.
TEST(Records, ZeroInitialisedViewsMeanNoMatrix) {
    static_assert(std::is_aggregate_v<tarvo::SparseMatrixView<double>>);
    static_assert(std::is_aggregate_v<tarvo::DenseMatrixView<float>>);
    const tarvo::SparseMatrixView<double> s{};
    EXPECT_EQ(s.rows, 0);
    EXPECT_EQ(s.cols, 0);
    EXPECT_EQ(s.nnz, 0);
    EXPECT_EQ(s.outer, nullptr);
    EXPECT_EQ(s.inner, nullptr);
    EXPECT_EQ(s.values, nullptr);
    EXPECT_EQ(s.format, tarvo::SparseFormat::CSC);
    EXPECT_EQ(s.location, tarvo::MemoryLocation::HOST);
    const tarvo::DenseMatrixView<float> d{};
    EXPECT_EQ(d.values, nullptr);
    EXPECT_EQ(d.rows, 0);
    EXPECT_EQ(d.cols, 0);
    EXPECT_EQ(d.ld, 0);
    EXPECT_EQ(d.location, tarvo::MemoryLocation::HOST);
}
