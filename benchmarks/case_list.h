// Which inputs a run covers: grid families by size and the shared data files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sym_matrix.h"

namespace tarvo::bench {

// A case not built yet: its name (the BenchCase's) and the function that builds it, so that only
// one large matrix is in memory at a time.
struct CaseSpec {
    std::string name;
    std::function<BenchCase()> build;
};

// Quick run: small grids of every family and every data file. Full run: grids
// up to one million unknowns and every data file. data_dir holds matrices/ and
// meshes/; a missing folder contributes no cases.
std::vector<CaseSpec> case_list(bool quick, const std::string& data_dir);

}  // namespace tarvo::bench
