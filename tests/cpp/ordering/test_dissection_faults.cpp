// Failures of the libraries under the dissection: METIS and AMD statuses are
// logged and thrown, also from OpenMP worker threads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <metis.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "dissection_checks.h"
#include "library_faults.h"
#include "ordering/cpu_ordering_patch.h"
#include "test_support.h"

// C linkage, so the definition below replaces the AMD symbol in the test program, and
// decltype(&amd_order) gives its pointer type.
extern "C" int amd_order(int32_t n, const int32_t Ap[], const int32_t Ai[], int32_t P[],
                         double Control[], double Info[]);

namespace tarvo::test {

FaultState& fault_state(FaultTarget target) {
    // One state per FaultTarget enumerator, indexed by its value; five entries for the five
    // enumerators. The static local is shared by FaultGuard and the wrappers.
    static FaultState states[5];
    return states[static_cast<int>(target)];
}

namespace {

// Status to return instead of calling the library, or 0 to call it.
int injected(FaultTarget target) {
    FaultState& s = fault_state(target);
    // Returns 0, meaning call the library, whenever the target is disarmed.
    if (!s.armed) return 0;
    // fetch_sub returns the value before decrementing. With calls_before = 2 the calls see 2 and 1
    // and succeed, and the third sees 0 and gets the status. Being atomic, each worker thread's
    // call takes one count, and a status of 0 cannot be injected.
    return s.remaining.fetch_sub(1) <= 0 ? s.status : 0;
}

// The library's own definition of `name`. When the program itself satisfies
// every reference, the linker may have dropped the library; it is then opened.
template <typename F>
F real(const char* name, const char* library) {
    // RTLD_NEXT looks up the next definition after this object, which is the library's rather than
    // the wrapper's own.
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        // Falls back to loading the library by name, kept local so its symbols do not displace the
        // wrappers.
        if (void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL)) f = dlsym(handle, name);
    }
    // Neither lookup found the symbol, and there is nothing to forward to.
    if (f == nullptr) std::abort();
    return reinterpret_cast<F>(f);
}

}  // namespace
}  // namespace tarvo::test

using tarvo::test::FaultTarget;

extern "C" {

int METIS_PartGraphKway(idx_t* nvtxs, idx_t* ncon, idx_t* xadj, idx_t* adjncy, idx_t* vwgt,
                        idx_t* vsize, idx_t* adjwgt, idx_t* nparts, real_t* tpwgts, real_t* ubvec,
                        idx_t* options, idx_t* objval, idx_t* part) {
    // The injection check runs on every call, before the real function is resolved.
    if (int s = tarvo::test::injected(FaultTarget::PartGraphKway)) return s;
    // The static local resolves the real function once, on the first call that is not failed, and
    // keeps the pointer for later calls.
    static auto f =
        tarvo::test::real<decltype(&METIS_PartGraphKway)>("METIS_PartGraphKway", "libmetis.so.5");
    return f(nvtxs, ncon, xadj, adjncy, vwgt, vsize, adjwgt, nparts, tpwgts, ubvec, options, objval,
             part);
}

int METIS_ComputeVertexSeparator(idx_t* nvtxs, idx_t* xadj, idx_t* adjncy, idx_t* vwgt,
                                 idx_t* options, idx_t* sepsize, idx_t* part) {
    if (int s = tarvo::test::injected(FaultTarget::ComputeVertexSeparator)) return s;
    static auto f = tarvo::test::real<decltype(&METIS_ComputeVertexSeparator)>(
        "METIS_ComputeVertexSeparator", "libmetis.so.5");
    return f(nvtxs, xadj, adjncy, vwgt, options, sepsize, part);
}

int METIS_NodeND(idx_t* nvtxs, idx_t* xadj, idx_t* adjncy, idx_t* vwgt, idx_t* options, idx_t* perm,
                 idx_t* iperm) {
    if (int s = tarvo::test::injected(FaultTarget::NodeND)) return s;
    static auto f = tarvo::test::real<decltype(&METIS_NodeND)>("METIS_NodeND", "libmetis.so.5");
    return f(nvtxs, xadj, adjncy, vwgt, options, perm, iperm);
}

int METIS_NodeRefine(idx_t nvtxs, idx_t* xadj, idx_t* vwgt, idx_t* adjncy, idx_t* where,
                     idx_t* hmarker, real_t ubfactor) {
    // Unlike the other METIS calls, this one takes nvtxs and ubfactor by value.
    if (int s = tarvo::test::injected(FaultTarget::NodeRefine)) return s;
    static auto f =
        tarvo::test::real<decltype(&METIS_NodeRefine)>("METIS_NodeRefine", "libmetis.so.5");
    return f(nvtxs, xadj, vwgt, adjncy, where, hmarker, ubfactor);
}

int amd_order(int32_t n, const int32_t Ap[], const int32_t Ai[], int32_t P[], double Control[],
              double Info[]) {
    if (int s = tarvo::test::injected(FaultTarget::AmdOrder)) return s;
    static auto f = tarvo::test::real<decltype(&amd_order)>("amd_order", "libamd.so.3");
    return f(n, Ap, Ai, P, Control, Info);
}

}  // extern "C"

using tarvo::Options;
using namespace tarvo::test;

namespace {

struct FailureCase {
    const char* name;
    FaultTarget target;
    int calls_before;  // successful calls before the failures start
    bool parallel;     // graph above the serial threshold
    Options::SeparatorMethod separator;
    Options::LocalMethod local;
    const char* log_line;  // empty: none expected
    const char* what;      // empty: std::bad_alloc expected
};

}  // namespace

// Every library failure reaches the caller as the documented exception, from
// the serial path and from worker threads of the parallel path alike.
TEST(DissectionFaults, LibraryFailuresAreLoggedAndThrown) {
    using SM = Options::SeparatorMethod;
    using LM = Options::LocalMethod;
    // calls_before > 0 lets the first calls succeed, so the failure falls below the root. In the
    // parallel cases it lands in worker threads.
    const FailureCase cases[] = {
        {"kway at the root", FaultTarget::PartGraphKway, 0, false, SM::QUOTIENT, LM::AMD,
         "MetisPatcher: METIS_PartGraphKway failed (status=-2)", "METIS_PartGraphKway failed"},
        {"kway below the root, workers", FaultTarget::PartGraphKway, 3, true, SM::QUOTIENT, LM::AMD,
         "MetisPatcher: METIS_PartGraphKway failed (status=-2)", "METIS_PartGraphKway failed"},
        {"vertex separator", FaultTarget::ComputeVertexSeparator, 0, false, SM::DIRECT_METIS,
         LM::AMD, "MetisPatcher: METIS_ComputeVertexSeparator failed (status=-4)",
         "METIS_ComputeVertexSeparator failed"},
        {"vertex separator, workers", FaultTarget::ComputeVertexSeparator, 5, true,
         SM::DIRECT_METIS, LM::NONE,
         "MetisPatcher: METIS_ComputeVertexSeparator failed (status=-4)",
         "METIS_ComputeVertexSeparator failed"},
        {"nested dissection", FaultTarget::NodeND, 2, false, SM::QUOTIENT, LM::METIS,
         "METIS_NodeND failed (status=-3)", "METIS_NodeND failed"},
        {"nested dissection, workers", FaultTarget::NodeND, 4, true, SM::QUOTIENT, LM::METIS,
         "METIS_NodeND failed (status=-3)", "METIS_NodeND failed"},
        {"amd invalid", FaultTarget::AmdOrder, 0, false, SM::QUOTIENT, LM::AMD,
         "amd_order failed (status=-2)", "amd_order failed"},
        {"amd out of memory, workers", FaultTarget::AmdOrder, 1, true, SM::QUOTIENT, LM::AMD,
         "amd_order failed (status=-1)", ""},
    };
    const Csr small = normalised_graph(grid_laplacian(40, 40, 1, 5));   // 1600 vertices
    // 60 * 60 * 20 = 72000 vertices.
    const Csr large = normalised_graph(grid_laplacian(60, 60, 20, 7));  // 72000 vertices
    // 5 x 5 boxes cut the 40 x 40 grid into 64 patches. 8 x 8 x 8 boxes cut the large grid into 8
    // * 8 * 3 = 192 patches, the last z layer only 4 deep.
    const auto small_patches = box_patches(40, 40, 1, 5, 5, 1);
    const auto large_patches = box_patches(60, 60, 20, 8, 8, 8);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Csr& g = c.parallel ? large : small;
        Options o;
        o.separator_method = c.separator;
        o.local_method = c.local;
        // Leaves above the AMD size threshold, so that AMD runs.
        if (c.local == LM::AMD) o.nd_levels = c.parallel ? 4 : 1;
        // The METIS statuses are the library's error codes that the log lines show as -2, -4 and
        // -3. For AMD, -1 goes with the case that expects std::bad_alloc and -2 with the others.
        const int status = c.target == FaultTarget::PartGraphKway            ? METIS_ERROR_INPUT
                           : c.target == FaultTarget::ComputeVertexSeparator ? METIS_ERROR
                           : c.target == FaultTarget::NodeND                 ? METIS_ERROR_MEMORY
                           : std::string(c.what).empty()                     ? -1
                                                                             : -2;
        LogCapture log;
        bool thrown = false;
        {
            // Scoped to this block, so the target is disarmed before the checks and the next case.
            FaultGuard guard(c.target, status, c.calls_before);
            try {
                order(g, c.parallel ? large_patches : small_patches, o);
            } catch (const std::bad_alloc&) {
                thrown = true;
                EXPECT_TRUE(std::string(c.what).empty()) << "unexpected std::bad_alloc";
            } catch (const std::runtime_error& e) {
                thrown = true;
                EXPECT_EQ(std::string(e.what()), c.what);
            }
        }
        EXPECT_TRUE(thrown);
        // level_of returns spdlog::level::off when the line is missing, so this also fails when
        // the error was never logged.
        EXPECT_EQ(level_of(log, c.log_line), spdlog::level::err);
        // The failing run must stop before its timing line.
        EXPECT_FALSE(log.contains("TARVO CPU ordering timing: total="));
    }
}

// METIS node refinement (behind use_min_vertex_cover = false) reports its
// failure like the other METIS calls and leaves the superset empty.
TEST(DissectionFaults, NodeRefineFailure) {
    // A 6 x 6 x 1 grid gives 36 vertices.
    const Csr g = normalised_graph(grid_laplacian(6, 6, 1, 5));
    tarvo::CPUOrdering_PATCH d;
    d.use_min_vertex_cover = false;
    // indptr.back() is the number of stored entries.
    d.setGraph(g.indptr.data(), g.indices.data(), g.n, g.indptr.back());
    std::vector<int> patches(g.n, 0);
    // All vertices go in one patch with id 0.
    d.init_patches(1, patches, 0);
    std::vector<int> vertices(g.n), where(g.n);
    for (int v = 0; v < g.n; ++v) {
        vertices[v] = v;
        where[v] = (v % 6) < 3 ? 0 : 1;
    }
    LogCapture log;
    // calls_before defaults to 0, so the first NodeRefine call fails.
    FaultGuard guard(FaultTarget::NodeRefine, METIS_ERROR);
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees
                // a std::runtime_error.
                d.compute_vertex_separator(0, vertices, where);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "METIS_NodeRefine failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(level_of(log, "MetisPatcher: METIS_NodeRefine failed (status=-4)"),
              spdlog::level::err);
    for (int v = 0; v < g.n; ++v)
        if (v % 6 == 2 || v % 6 == 3) EXPECT_EQ(where[v], 2) << v;  // the superset
}
