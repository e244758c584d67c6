// Choice of the device paths in the C++ tests.
//
// A normal build runs the GPU code only on a machine with a CUDA device, so a
// test of the device paths skips without one, and a test of the no-device
// paths skips with one. The stand-in build (TARVO_GPU_STANDIN) runs both
// kinds everywhere: the test sets the stand-in's device count to what it
// needs. There every test also starts from a clean stand-in (no planned
// failures, one device) and fails when it leaves a device buffer live, frees
// a pointer twice or uses the runtime wrongly.
#pragma once

#include <gtest/gtest.h>

namespace tarvo::test {

// True in the stand-in build, where the GPU code runs on the host.
bool gpu_standin_build();

// Asks for `count` usable CUDA devices (0 or 1) for the current test: the
// stand-in build sets its device count and returns true; a normal build
// changes nothing and returns whether the machine has that many.
bool use_cuda_devices(int count);

}  // namespace tarvo::test

// Skips the current test unless it can run the device paths.
#define TARVO_NEED_CUDA_DEVICE() \
    if (!::tarvo::test::use_cuda_devices(1)) GTEST_SKIP() << "no CUDA device"
// Skips the current test unless it can run the no-device paths.
#define TARVO_NEED_NO_CUDA_DEVICE() \
    if (!::tarvo::test::use_cuda_devices(0)) GTEST_SKIP() << "a CUDA device is present"
