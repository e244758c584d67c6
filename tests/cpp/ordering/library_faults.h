// Fault injection for the METIS and AMD calls of the ordering.
//
// test_dissection_faults.cpp defines METIS_PartGraphKway,
// METIS_ComputeVertexSeparator, METIS_NodeND, METIS_NodeRefine and amd_order
// in the test program itself; they forward to the real libraries unless a
// FaultGuard has armed them. Armed, the first `calls_before` calls succeed and
// every later one returns `status`.
#pragma once

#include <atomic>

namespace tarvo::test {

enum class FaultTarget { PartGraphKway, ComputeVertexSeparator, NodeND, NodeRefine, AmdOrder };

struct FaultState {
    std::atomic<bool> armed{false};
    std::atomic<int> remaining{0};
    int status = 0;
};

FaultState& fault_state(FaultTarget target);

// Arms one target for its lifetime.
class FaultGuard {
public:
    FaultGuard(FaultTarget target, int status, int calls_before = 0) : state_(fault_state(target)) {
        state_.status = status;
        state_.remaining = calls_before;
        state_.armed = true;
    }
    ~FaultGuard() { state_.armed = false; }
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;

private:
    FaultState& state_;
};

}  // namespace tarvo::test
