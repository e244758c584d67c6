// How busy the machine was with other work while the benchmark ran: busy CPU
// time of the whole machine (/proc/stat) minus this process's own CPU time.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/timer.h"

namespace tarvo::bench {

// Snapshot of machine-wide busy CPU seconds and this process's CPU seconds.
struct CpuSnapshot {
    double machine_busy_s = -1.0;  // negative when /proc/stat cannot be read
    double own_s = 0.0;

    static CpuSnapshot take() {
        CpuSnapshot s;
        std::ifstream in("/proc/stat");
        std::string cpu;
        long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0;
        if (in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal &&
            cpu == "cpu") {
            const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
            s.machine_busy_s = (user + nice + system + irq + softirq + steal) / hz;
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        s.own_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec +
                  ru.ru_stime.tv_usec * 1e-6;
        return s;
    }
};

// Average number of cores that other processes kept busy since `start` was
// taken, over `wall_ms` milliseconds; negative when unknown.
inline double other_cores_busy(const CpuSnapshot& start, double wall_ms) {
    const CpuSnapshot now = CpuSnapshot::take();
    if (start.machine_busy_s < 0 || now.machine_busy_s < 0 || wall_ms <= 0) return -1.0;
    const double others = (now.machine_busy_s - start.machine_busy_s) - (now.own_s - start.own_s);
    return others > 0 ? others / (wall_ms / 1000.0) : 0.0;
}

}  // namespace tarvo::bench
