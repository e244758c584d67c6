// Options record of the Lloyd graph clustering.
#pragma once

#include <cstdint>

// Plain record of the clustering settings, filled field by field by the caller
// and read through a const reference for the length of one call. The member
// initialisers are the defaults that create_clusters uses when it is given no
// options.
struct LloydOptions {
    int32_t seed_method = 0;   // 0 random, 1 Morton order, 2 farthest point; others random
    int32_t backend = 0;       // 1 runs the GPU driver, any other value the CPU driver
    int32_t reserved = 3;      // read by no step
    int32_t lloyd_iters = 1;   // inner iterations (assignment + centre update) per outer one
    int32_t max_iters = 100;   // budget of inner iterations over the whole run
    int32_t morton_bits = 10;  // bits per axis of the Morton grid (1 .. 10)
    int32_t seed = 42;         // seed of the random engines, used as unsigned 32-bit
    bool enable_merge = false;  // merge small adjacent clusters between outer iterations
    bool enable_split = true;   // add a seed inside each oversized cluster
    bool use_connected_components = false;  // seed each connected component
    uint8_t verbosity = 0;      // log level during the call is warn minus verbosity
};
