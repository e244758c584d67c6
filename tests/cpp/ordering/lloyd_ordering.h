// Lloyd-patcher orderings on machines without a CUDA device: the Lloyd
// patcher always asks for the GPU clustering, so there the ordering must fail
// with the CUDA error and leave the global log level as it found it.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "gpu_device.h"
#include "ordering/compute_ordering.h"
#include "test_support.h"

namespace tarvo::test {

// Runs the ordering of g with options o. Returns the text of the
// std::runtime_error it fails with (expected to be the CUDA error), or nothing
// when a device is present and the ordering succeeds. Checks that the level
// in force afterwards is the one before the call.
inline std::optional<std::string> lloyd_ordering_error(const Csr& g, const Options& o) {
    const auto level = spdlog::get_level();
    std::optional<std::string> what;
    try {
        tarvo::compute_ordering(g.n, g.indptr.data(), g.indices.data(), o);
    } catch (const std::runtime_error& e) {
        what = e.what();
        EXPECT_EQ(what->rfind("CUDA error at ", 0), 0u) << *what;
    }
    EXPECT_EQ(spdlog::get_level(), level);
    return what;
}

}  // namespace tarvo::test
