// Checks of a user ordering and the cuDSS layout of its dissection tree.
#include "solvers/user_ordering.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace tarvo {

bool isPermutation(const std::vector<int>& p, int n) {
    if (n < 0 || p.size() != static_cast<std::size_t>(n)) return false;
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    for (int v : p) {
        if (v < 0 || v >= n || seen[static_cast<std::size_t>(v)]) return false;
        seen[static_cast<std::size_t>(v)] = 1;
    }
    return true;
}

bool isCompleteTreeOf(const std::vector<int>& etree, int n) {
    const std::size_t t = etree.size();
    if (t == 0 || ((t + 1) & t) != 0) return false;  // t + 1 must be a power of two
    long long total = 0;
    for (int s : etree) {
        if (s < 0) return false;
        total += s;
    }
    return total == n;
}

// Walks the tree in post-order, right child first, appending each node's
// block (found at its place in the system's layout) to the result. Nodes are
// visited with an explicit stack: (node, children pushed yet).
std::vector<int> cudssPostOrderPermutation(const std::vector<int>& perm,
                                           const std::vector<int>& etree) {
    if (!isCompleteTreeOf(etree, static_cast<int>(perm.size())))
        throw std::invalid_argument(
            "cudssPostOrderPermutation needs 2^L - 1 block sizes that sum to the permutation's "
            "length");
    const long long t = static_cast<long long>(etree.size());
    // start[j]: where block j of the system's layout (node t-1-j) begins.
    std::vector<long long> start(etree.size() + 1, 0);
    for (std::size_t j = 0; j < etree.size(); ++j) start[j + 1] = start[j] + etree[j];

    std::vector<int> out;
    out.reserve(perm.size());
    std::vector<std::pair<long long, bool>> stack{{0, false}};
    while (!stack.empty()) {
        auto [node, expanded] = stack.back();
        stack.pop_back();
        const long long right = 2 * node + 2, left = 2 * node + 1;
        if (!expanded && left < t) {
            // Emit order: right subtree, left subtree, node; the stack is LIFO.
            stack.push_back({node, true});
            stack.push_back({left, false});
            stack.push_back({right, false});
            continue;
        }
        const std::size_t j = static_cast<std::size_t>(t - 1 - node);
        out.insert(out.end(), perm.begin() + start[j], perm.begin() + start[j + 1]);
    }
    return out;
}

}  // namespace tarvo
