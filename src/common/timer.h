// Wall-clock stopwatch shared by every stage that logs a duration.
#pragma once

#include <chrono>

namespace tarvo {

// Measures wall-clock time on the system clock, in nanoseconds, and reports it
// in milliseconds with fractions.
class Timer {
public:
    Timer() : start_(std::chrono::system_clock::now()) {}
    void restart() { start_ = std::chrono::system_clock::now(); }
    double elapsed_ms() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now() - start_)
                      .count();
        return static_cast<double>(ns) / 1000000.0;
    }

private:
    std::chrono::system_clock::time_point start_;
};

}  // namespace tarvo
