// Checks of an ordering handed to a backend, and the layout in which cuDSS
// reads a nested-dissection tree.
//
// The system's ordering with a tree (`OrderingResult::etree`) holds T block
// sizes of a complete dissection tree in heap numbering (node 0 the root,
// children 2c+1 and 2c+2): etree[j] is the size of node T-1-j, so the root
// separator comes last, and the permutation lists the blocks in that same
// order, node T-1 first. cuDSS takes the same sizes array but lays the
// permutation's blocks out in post-order, right child first, as METIS's
// METIS_NodeNDP does: for node c, the whole subtree 2c+2, then the whole
// subtree 2c+1, then c's own separator.
#pragma once

#include <vector>

namespace tarvo {

// True when p has n entries and holds every value of 0 .. n-1 exactly once.
bool isPermutation(const std::vector<int>& p, int n);

// True when etree holds 2^L - 1 (L >= 1) non-negative block sizes that sum to n.
bool isCompleteTreeOf(const std::vector<int>& etree, int n);

// The permutation `perm`, whose blocks follow the system's layout of `etree`,
// with its blocks re-laid in cuDSS's post-order. The sizes array is the same
// for both layouts. Needs isCompleteTreeOf(etree, perm.size()).
std::vector<int> cudssPostOrderPermutation(const std::vector<int>& perm,
                                           const std::vector<int>& etree);

}  // namespace tarvo
