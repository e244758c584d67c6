/*
 * Builds the list of benchmark cases: square 2-D grids with a 5-point stencil, cubic 3-D grids
 * with 7- and 27-point stencils at sizes chosen by the quick flag, and then every matching file
 * under data_dir/matrices and data_dir/meshes. Each entry pairs a name with a lambda that captures
 * its size or path by value, so no matrix is built until the caller invokes build. Grids come
 * first, then matrix files, then mesh files, each file group in sorted path order.
 */
#include "case_list.h"

#include <algorithm>
#include <dirent.h>

#include "file_cases.h"
#include "grid_cases.h"

namespace tarvo::bench {

// Regular files of a folder, sorted by name; empty when the folder is missing.
static std::vector<std::string> files_in(const std::string& dir) {
    // Names starting with '.' are skipped, which drops "." and ".." as well as hidden files; the
    // full paths are sorted byte by byte, so the case order is stable from run to run.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        names.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

static bool has_extension(const std::string& path, const std::vector<std::string>& exts) {
    // Only the text after the last dot is compared, and the comparison is case-sensitive, so
    // "A.MTX" does not match "mtx".
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos) return false;
    const std::string ext = path.substr(dot + 1);
    return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

std::vector<CaseSpec> case_list(bool quick, const std::string& data_dir) {
    std::vector<CaseSpec> specs;
    // The largest full-run 2-D side is 1000, which gives 1000 x 1000 = one million unknowns; a
    // quick run stops at 256 x 256.
    const std::vector<int> sides2d = quick ? std::vector<int>{64, 128, 256}
                                           : std::vector<int>{128, 256, 512, 1000};
    const std::vector<int> sides3d7 = quick ? std::vector<int>{16, 24, 32}
                                            : std::vector<int>{16, 32, 50, 64, 100};
    const std::vector<int> sides3d27 = quick ? std::vector<int>{12, 16, 24}
                                             : std::vector<int>{16, 32, 50, 64, 100};
    for (int s : sides2d)
        specs.push_back({grid_case_name(s, s, 1, 5), [s] { return grid_case(s, s, 1, 5); }});
    for (int s : sides3d7)
        specs.push_back({grid_case_name(s, s, s, 7), [s] { return grid_case(s, s, s, 7); }});
    for (int s : sides3d27)
        specs.push_back({grid_case_name(s, s, s, 27), [s] { return grid_case(s, s, s, 27); }});
    for (const auto& path : files_in(data_dir + "/matrices"))
        if (has_extension(path, {"mtx"}))
            specs.push_back({case_name_of(path), [path] { return read_matrix_market_case(path); }});
    for (const auto& path : files_in(data_dir + "/meshes"))
        if (has_extension(path, {"off", "obj", "mesh", "graph"}))
            specs.push_back({case_name_of(path), [path] { return read_mesh_case(path); }});
    return specs;
}

}  // namespace tarvo::bench
