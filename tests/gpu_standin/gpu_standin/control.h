// Test-side control of the host stand-in for the CUDA runtime (and cuDSS).
//
// The stand-in replaces libcudart (and libcudss) in the TARVO_GPU_STANDIN test
// build: "device" memory is host memory kept in a registry of live buffers,
// kernels run as host loops, and every call is checked against what the real
// library documents (pointer kinds, bounds, call order). Tests use this header
// to choose the device count, make a given call fail, shuffle the thread
// order of kernel launches, and read the counts of leaks and misuse.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gpu_standin {

// Byte that fills every fresh allocation, so that reads of memory nothing
// wrote show up (as ints: 0xCDCDCDCD).
constexpr unsigned char kFreshByte = 0xCD;

// Device count that cudaGetDeviceCount reports (1 by default). With 0, every
// call that needs a device fails with cudaErrorNoDevice.
void set_device_count(int count);
int device_count();

// Makes the k-th call (1-based, counted from now) of the named function fail.
// The name is the library's own ("cudaMalloc", "cudaMemcpy", "cudssExecute",
// ...) or "launch" for a kernel launch. A failed call changes nothing and
// returns the function's usual error code.
void fail_call(const std::string& function, int k);

// Number of calls of the named function since the last reset().
int calls(const std::string& function);

// Seed of the thread order of kernel launches: 0 runs (block, thread) in the
// natural order, any other value in a pseudo-random order drawn from it and
// the launch's number (each launch its own order; a run repeats exactly).
void set_thread_order_seed(unsigned seed);

// Clears failure plans, call counts and the misuse log, restores one device
// and the natural thread order. Live buffers and objects are kept.
void reset();

// Live device buffers, frees of a pointer that is not live (double frees and
// foreign pointers), and live library objects (cuDSS handles, configs, data
// and matrix objects).
std::size_t live_buffers();
std::size_t bad_frees();
std::size_t live_objects();

// Descriptions of every invalid use seen since the last reset() (a host
// pointer passed as device memory, a copy past a buffer's end, a call out of
// order, ...). A correct caller leaves it empty.
std::vector<std::string> misuse();

// ---- Services for the stand-in's own sources (cuDSS part) ----

// True when [p, p + bytes) lies inside one live device buffer.
bool is_device_range(const void* p, std::size_t bytes);
// True when p lies inside any live device buffer.
bool is_device_address(const void* p);
// Counts a call of function; true when a failure was planned for this call.
bool planned_failure(const char* function);
// Appends a misuse description.
void record_misuse(const std::string& what);
// Counts the creation and destruction of a library object.
void object_created();
void object_destroyed();

}  // namespace gpu_standin
