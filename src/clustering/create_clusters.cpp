// Entry point of the Lloyd clustering: defaults, log level, driver choice.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "clustering/create_clusters.h"

namespace {

// Calls that overlap in time share one saved level: the first call to enter
// saves the level in force, the last one to leave puts it back. Guarded by
// level_mutex, so the level never ends up as one that a call set.
std::mutex level_mutex;
int level_users = 0;
spdlog::level::level_enum level_saved = spdlog::level::info;

// Sets the global log level for its lifetime and puts the saved one back on
// every exit, exceptions included.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(int level) {
        std::lock_guard<std::mutex> lock(level_mutex);
        if (level_users++ == 0) level_saved = spdlog::get_level();
        // Levels below trace let every message pass, exactly as trace does.
        spdlog::set_level(static_cast<spdlog::level::level_enum>(std::max(level, 0)));
    }
    ~ScopedLogLevel() {
        std::lock_guard<std::mutex> lock(level_mutex);
        if (--level_users == 0) spdlog::set_level(level_saved);
    }
    ScopedLogLevel(const ScopedLogLevel&) = delete;
    ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;
};

}  // namespace

// Prepares the output, resolves the options and runs the CPU or GPU driver
// with the log level set to warn minus verbosity.
void create_clusters(int n, const int* indptr, const int* indices, int patch_size,
                     const LloydOptions* options, std::vector<int>& assignment,
                     const std::vector<std::tuple<double, double, double>>* positions) {
    if (n < 0) throw std::invalid_argument("create_clusters: n must not be negative");
    // A graph without edges (indptr[n] == 0) needs no neighbour array.
    if (n > 0 && (indptr == nullptr || (indices == nullptr && indptr[n] != 0)))
        throw std::invalid_argument("create_clusters: null graph arrays");
    if (patch_size < 1) throw std::invalid_argument("create_clusters: patch_size must be at least 1");
    assignment.assign(static_cast<size_t>(n), -1);

    const LloydOptions defaults{};
    const LloydOptions& resolved = options ? *options : defaults;
    ScopedLogLevel level(static_cast<int>(spdlog::level::warn) -
                         static_cast<int>(resolved.verbosity));
    if (resolved.backend == 1)
        create_clusters_gpu(n, indptr, indices, patch_size, resolved, assignment, positions);
    else
        create_clusters_cpu(n, indptr, indices, patch_size, resolved, assignment, positions);
}
