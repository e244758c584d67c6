// Host stand-in for the CUDA runtime calls the project makes, and the state
// shared with the cuDSS stand-in: the registry of live "device" buffers, the
// failure plans, the call counts and the misuse log.
//
// Every definition below is checked by the compiler against the toolkit's
// own declarations in cuda_runtime_api.h.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gpu_standin/control.h"
#include "gpu_standin/device_emulation.h"

// Set by run_grid before each simulated thread runs, so a kernel body reads its own indices;
// thread_local keeps grids run on different host threads apart.
thread_local uint3 blockIdx;
thread_local uint3 threadIdx;

namespace gpu_standin {
namespace {

// All state of the stand-in; guarded by one mutex, since tests may order
// concurrently from several threads.
struct State {
    // One non-recursive mutex guards every field; the exported calls lock it, and the helpers that
    // take a State expect it already held.
    std::mutex mutex;
    std::map<std::uintptr_t, std::size_t> buffers;  // start -> bytes
    // Lets cudaFree tell a second free from a pointer that was never a buffer start; cudaMalloc
    // removes an address when malloc hands it out again.
    std::set<std::uintptr_t> freed;                  // freed and not handed out again
    std::map<std::string, int> call_counts;
    // Absolute 1-based call numbers, each consumed when it fires.
    std::map<std::string, std::vector<int>> planned;  // function -> call numbers that fail
    std::vector<std::string> misuse_log;
    std::size_t bad_free_count = 0;
    std::size_t object_count = 0;
    int devices = 1;
    unsigned order_seed = 0;
    // Pending error that cudaGetLastError and the next launch read and clear.
    cudaError_t last_error = cudaSuccess;
};

State& state() {
    // Function-local static, built on first use, so calls made during static initialisation of
    // other files still find it.
    static State s;
    return s;
}

// Buffer that holds address p, or buffers.end().
std::map<std::uintptr_t, std::size_t>::const_iterator find_buffer(const State& s, const void* p) {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    // upper_bound gives the first start above a; stepping back gives the last start at or below
    // it. A zero-byte buffer counts as one byte, so its own address is found.
    auto it = s.buffers.upper_bound(a);
    if (it == s.buffers.begin()) return s.buffers.end();
    --it;
    if (a >= it->first && a < it->first + std::max<std::size_t>(it->second, 1)) return it;
    return s.buffers.end();
}

bool in_device_range(const State& s, const void* p, std::size_t bytes) {
    auto it = find_buffer(s, p);
    if (it == s.buffers.end()) return false;
    auto a = reinterpret_cast<std::uintptr_t>(p);
    // The range must end inside the same buffer: in a 16-byte buffer at 1000, 8 bytes from 1010
    // end at 1018 and fail. Any nonzero range in a zero-byte buffer fails.
    return a + bytes <= it->first + it->second;
}

// Counts the call and tells whether it was planned to fail (lock held).
bool take_planned_failure(State& s, const char* function) {
    // Every call is counted first, planned or not, so numbers match what calls() reports; a
    // matched number is erased, so it fails only once.
    int number = ++s.call_counts[function];
    auto it = s.planned.find(function);
    if (it == s.planned.end()) return false;
    auto& numbers = it->second;
    auto hit = std::find(numbers.begin(), numbers.end(), number);
    if (hit == numbers.end()) return false;
    numbers.erase(hit);
    return true;
}

// Records status as the last error and returns it.
cudaError_t fail(State& s, cudaError_t status) {
    s.last_error = status;
    return status;
}

cudaError_t misused(State& s, const std::string& what, cudaError_t status = cudaErrorInvalidValue) {
    s.misuse_log.push_back(what);
    return fail(s, status);
}

}  // namespace

void set_device_count(int count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices = count;
}

int device_count() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().devices;
}

void fail_call(const std::string& function, int k) {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    // k counts from now: after 3 calls, fail_call(f, 2) plans call 5 to fail, and k = 1 fails the
    // next call.
    s.planned[function].push_back(s.call_counts[function] + k);
}

int calls(const std::string& function) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().call_counts.find(function);
    return it == state().call_counts.end() ? 0 : it->second;
}

void set_thread_order_seed(unsigned seed) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().order_seed = seed;
}

void reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    // Buffers, the freed set and the object count are left alone, so live counts carry over and
    // each test is judged against the counts taken at its start.
    s.call_counts.clear();
    s.planned.clear();
    s.misuse_log.clear();
    s.bad_free_count = 0;
    s.devices = 1;
    s.order_seed = 0;
    s.last_error = cudaSuccess;
}

std::size_t live_buffers() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().buffers.size();
}

std::size_t bad_frees() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().bad_free_count;
}

std::size_t live_objects() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().object_count;
}

std::vector<std::string> misuse() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().misuse_log;
}

bool is_device_range(const void* p, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return in_device_range(state(), p, bytes);
}

bool is_device_address(const void* p) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return find_buffer(state(), p) != state().buffers.end();
}

bool planned_failure(const char* function) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return take_planned_failure(state(), function);
}

void record_misuse(const std::string& what) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().misuse_log.push_back(what);
}

void object_created() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().object_count;
}

void object_destroyed() {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    // A destroy with no object counted is logged as misuse instead of wrapping the unsigned count.
    if (s.object_count == 0)
        s.misuse_log.push_back("library object destroyed more often than created");
    else
        --s.object_count;
}

bool kernel_pointer_ok(const void* p) {
    // Null passes, and so does any address inside a live buffer, not only its start.
    return p == nullptr || is_device_address(p);
}

// Status of a launch as the launch check reads it (cudaGetLastError right
// after the launch): a refused launch gives its own error, an accepted one
// the error still pending from an earlier call, if any. Either way the
// read clears the pending error (lock held).
cudaError_t launch_status(State& s, cudaError_t launch_error) {
    const cudaError_t status = launch_error != cudaSuccess ? launch_error : s.last_error;
    s.last_error = cudaSuccess;
    return status;
}

// Counts as a launch, logs the reason and reports an illegal address; launch_status also clears
// any pending error.
cudaError_t refuse_launch(const char* why) {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    ++s.call_counts["launch"];
    return launch_status(s, misused(s, why, cudaErrorIllegalAddress));
}

cudaError_t run_grid(int blocks, int threads, const std::function<void()>& body) {
    bool shuffled;
    std::seed_seq::result_type seed[2];
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        State& s = state();
        // Checks run in this order: planned failure, no device, bad configuration, then an error
        // pending from an earlier call, returned and cleared; each call counts as a launch.
        if (take_planned_failure(s, "launch")) return launch_status(s, cudaErrorLaunchFailure);
        if (s.devices <= 0) return launch_status(s, cudaErrorNoDevice);
        if (blocks <= 0 || threads <= 0 || threads > 1024)
            return launch_status(s, misused(s, "kernel launched with an invalid configuration",
                                            cudaErrorInvalidConfiguration));
        const cudaError_t pending = launch_status(s, cudaSuccess);
        if (pending != cudaSuccess) return pending;
        // Each launch gets its own order, drawn from the seed and the launch's
        // number, so that runs with one seed repeat exactly.
        shuffled = s.order_seed != 0;
        seed[0] = s.order_seed;
        seed[1] = static_cast<std::seed_seq::result_type>(s.call_counts["launch"]);
    }
    // long long so blocks * threads cannot overflow int, e.g. 4,194,304 blocks of 1024 threads.
    const long long total = static_cast<long long>(blocks) * threads;
    std::vector<long long> order(static_cast<std::size_t>(total));
    std::iota(order.begin(), order.end(), 0LL);
    if (shuffled) {
        std::seed_seq sequence(seed, seed + 2);
        std::shuffle(order.begin(), order.end(), std::mt19937(sequence));
    }
    for (long long t : order) {
        blockIdx = uint3{static_cast<unsigned>(t / threads), 0u, 0u};
        threadIdx = uint3{static_cast<unsigned>(t % threads), 0u, 0u};
        body();
    }
    return cudaSuccess;
}

}  // namespace gpu_standin

// A plain read-compare-write: grid threads run one at a time on one host thread, so within a grid
// it returns the old value and swaps as the device atomic does.
int atomicCAS(int* address, int compare, int val) {
    int old = *address;
    if (old == compare) *address = val;
    return old;
}

using gpu_standin::State;

// ---- CUDA runtime calls ----

cudaError_t cudaGetDeviceCount(int* count) {
    std::lock_guard<std::mutex> lock(gpu_standin::state().mutex);
    State& s = gpu_standin::state();
    // A planned failure reports an insufficient driver before the argument is checked.
    if (gpu_standin::take_planned_failure(s, "cudaGetDeviceCount"))
        return gpu_standin::fail(s, cudaErrorInsufficientDriver);
    if (count == nullptr) return gpu_standin::misused(s, "cudaGetDeviceCount: null count");
    *count = std::max(s.devices, 0);
    if (s.devices <= 0) return gpu_standin::fail(s, cudaErrorNoDevice);
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    std::lock_guard<std::mutex> lock(gpu_standin::state().mutex);
    State& s = gpu_standin::state();
    if (gpu_standin::take_planned_failure(s, "cudaRuntimeGetVersion"))
        return gpu_standin::fail(s, cudaErrorInvalidValue);
    if (runtimeVersion == nullptr)
        return gpu_standin::misused(s, "cudaRuntimeGetVersion: null version");
    *runtimeVersion = CUDART_VERSION;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    std::lock_guard<std::mutex> lock(gpu_standin::state().mutex);
    State& s = gpu_standin::state();
    if (gpu_standin::take_planned_failure(s, "cudaMalloc"))
        return gpu_standin::fail(s, cudaErrorMemoryAllocation);
    if (devPtr == nullptr) return gpu_standin::misused(s, "cudaMalloc: null result pointer");
    if (s.devices <= 0) return gpu_standin::fail(s, cudaErrorNoDevice);
    // A zero-byte request still gets a distinct live address.
    void* p = std::malloc(std::max<size_t>(size, 1));
    if (p == nullptr) return gpu_standin::fail(s, cudaErrorMemoryAllocation);
    // Fresh memory is filled with kFreshByte, so a read of device memory never written sees a
    // fixed pattern rather than whatever malloc left.
    std::memset(p, gpu_standin::kFreshByte, std::max<size_t>(size, 1));
    auto a = reinterpret_cast<std::uintptr_t>(p);
    // The requested size is recorded, not the byte allocated, so in_device_range rejects any
    // nonzero copy into a zero-byte buffer.
    s.buffers[a] = size;
    s.freed.erase(a);
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    std::lock_guard<std::mutex> lock(gpu_standin::state().mutex);
    State& s = gpu_standin::state();
    // The planned failure comes before the null check, so it fires even on cudaFree(nullptr) and
    // leaves any buffer live.
    if (gpu_standin::take_planned_failure(s, "cudaFree"))
        return gpu_standin::fail(s, cudaErrorLaunchFailure);
    if (devPtr == nullptr) return cudaSuccess;  // documented no-op
    auto a = reinterpret_cast<std::uintptr_t>(devPtr);
    auto it = s.buffers.find(a);
    // Only an exact buffer start is freed; an interior pointer, a host pointer or a second free
    // each count as a bad free, told apart by the freed set.
    if (it == s.buffers.end()) {
        ++s.bad_free_count;
        return gpu_standin::misused(s, s.freed.count(a) ? "cudaFree: buffer freed twice"
                                                        : "cudaFree: not a device buffer start");
    }
    s.buffers.erase(it);
    s.freed.insert(a);
    std::free(devPtr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    std::lock_guard<std::mutex> lock(gpu_standin::state().mutex);
    State& s = gpu_standin::state();
    if (gpu_standin::take_planned_failure(s, "cudaMemcpy"))
        return gpu_standin::fail(s, cudaErrorLaunchFailure);
    if (s.devices <= 0) return gpu_standin::fail(s, cudaErrorNoDevice);
    // A zero-byte copy succeeds before any pointer is checked, null ones included.
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return gpu_standin::misused(s, "cudaMemcpy: null pointer");
    auto check = [&](const void* p, bool want_device, const char* side) -> bool {
        // device_start is true for any address inside a live buffer; a device side must also hold
        // count bytes, and a host side must lie in no live buffer.
        bool device_start = gpu_standin::find_buffer(s, p) != s.buffers.end();
        if (want_device) {
            if (!device_start) {
                gpu_standin::misused(s, std::string("cudaMemcpy: ") + side +
                                            " is not device memory");
                return false;
            }
            if (!gpu_standin::in_device_range(s, p, count)) {
                gpu_standin::misused(s, std::string("cudaMemcpy: ") + side +
                                            " range runs past the end of its device buffer");
                return false;
            }
        } else if (device_start) {
            gpu_standin::misused(s, std::string("cudaMemcpy: ") + side +
                                        " is device memory where host memory was declared");
            return false;
        }
        return true;
    };
    bool ok = true;
    switch (kind) {
        // && stops at the first failed side, so one copy logs at most one misuse.
        case cudaMemcpyHostToDevice: ok = check(dst, true, "destination") && check(src, false, "source"); break;
        case cudaMemcpyDeviceToHost: ok = check(dst, false, "destination") && check(src, true, "source"); break;
        case cudaMemcpyDeviceToDevice: ok = check(dst, true, "destination") && check(src, true, "source"); break;
        // Kinds such as cudaMemcpyHostToHost or cudaMemcpyDefault are refused as misuse.
        default: return gpu_standin::misused(s, "cudaMemcpy: copy kind not used by the project");
    }
    // check has already stored its misuse error as the last error, so that is returned.
    if (!ok) return s.last_error;
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
    std::lock_guard<std::mutex> lock(gpu_standin::state().mutex);
    State& s = gpu_standin::state();
    // Counted like the other calls; reading returns the pending error and clears it.
    ++s.call_counts["cudaGetLastError"];
    cudaError_t e = s.last_error;
    s.last_error = cudaSuccess;
    return e;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInsufficientDriver:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        default: return "unrecognized error code";
    }
}
