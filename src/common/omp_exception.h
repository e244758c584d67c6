// Carries an exception out of an OpenMP parallel region.
//
// An exception must not leave a parallel region: it would end the process.
// Each thread runs its work through `run`; the first exception is stored and
// every later piece of work is skipped, while the thread still reaches every
// barrier of the region. After the region the calling thread calls `rethrow`.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace tarvo {

class OmpExceptionCarrier {
public:
    // Runs f() unless an exception has already been captured; captures the
    // first exception thrown by any thread.
    template <typename F>
    void run(F&& f) noexcept {
        if (failed()) return;
        try {
            std::forward<F>(f)();
        } catch (...) {
            capture(std::current_exception());
        }
    }

    void capture(std::exception_ptr e) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::move(e);
    }

    bool failed() const noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(error_);
    }

    // Rethrows the captured exception, if any, on the calling thread.
    void rethrow() {
        std::exception_ptr e;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            e = error_;
        }
        if (e) std::rethrow_exception(e);
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace tarvo
