#include "solver_fixtures.h"

#include <map>
#include <mutex>

namespace tarvo::test {

const Csr& case_matrix(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, Csr> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Csr a;
    if (name == "grid2d_40x40")
        a = grid_laplacian(40, 40, 1, 5, 1e-2);
    else if (name == "grid3d_12x12x12_27pt")
        a = grid_laplacian(12, 12, 12, 27, 1e-2);
    else
        a = read_matrix_market(data_dir() + "/matrices/" + name + ".mtx");
    return cache.emplace(name, std::move(a)).first->second;
}

}  // namespace tarvo::test
