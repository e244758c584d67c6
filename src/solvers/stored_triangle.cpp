// Checks of which half of a symmetric matrix the compressed arrays hold.
#include "solvers/stored_triangle.h"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarvo {

namespace {

using Kind = StoredEntryFault::Kind;

// Only kind, line, index and entry are set here; previous, value and mirror_value keep the
// struct's defaults, and the callers fill them only for the kinds that report them.
StoredEntryFault fault_at(Kind kind, int line, int index, long long entry) {
    StoredEntryFault f;
    f.kind = kind;
    f.line = line;
    f.index = index;
    f.entry = entry;
    return f;
}

// Offsets start at 0 or more, never decrease and end within nnz; every index
// lies in 0 .. n-1. Everything after this may index by them.
StoredEntryFault check_bounds(int n, long long nnz, const int* outer, const int* inner) {
    // For offset faults the reported line is the number of the offending offset (0 .. n), not a
    // compressed line, and index and entry stay -1.
    if (outer[0] < 0) return fault_at(Kind::BadOffsets, 0, -1, -1);
    for (int j = 0; j < n; ++j)
        if (outer[j + 1] < outer[j]) return fault_at(Kind::BadOffsets, j, -1, -1);
    // Offsets never decrease by this point, so checking only the last one against nnz keeps every
    // range outer[j] .. outer[j+1]-1 inside the index array, which the loop below then reads.
    if (outer[n] > nnz) return fault_at(Kind::BadOffsets, n, -1, -1);
    for (int j = 0; j < n; ++j)
        for (long long k = outer[j]; k < outer[j + 1]; ++k)
            if (inner[k] < 0 || inner[k] >= n) return fault_at(Kind::IndexOutOfRange, j, inner[k], k);
    return {};
}

}  // namespace

// Every entry (line j, index i) with i < j asks line i for index j. The asks
// are bucketed by the line they ask, then each line is scanned once with a
// map from index to position, so the whole check is linear.
template <typename Scalar>
StoredEntryFault find_unmirrored_entry(int n, long long nnz, const int* outer, const int* inner,
                                       const Scalar* values) {
    // A fault converts to true for every kind but None, so a bounds fault is returned before any
    // offset or index is used as a subscript below.
    if (StoredEntryFault f = check_bounds(n, nnz, outer, inner)) return f;

    // Counting sort by asked line: ask_start[i + 1] first counts the asks aimed at line i, and the
    // prefix sum then turns the counts into bucket starts. Example, n = 3, column 1 lists row 0
    // and column 2 lists rows 0 and 1: counts [0, 2, 1, 0] become starts [0, 2, 3, 3].
    std::vector<long long> ask_start(static_cast<std::size_t>(n) + 1, 0);
    for (int j = 0; j < n; ++j)
        for (long long k = outer[j]; k < outer[j + 1]; ++k)
            if (inner[k] < j) ++ask_start[static_cast<std::size_t>(inner[k]) + 1];
    for (int i = 0; i < n; ++i) ask_start[i + 1] += ask_start[i];
    std::vector<long long> asks(static_cast<std::size_t>(ask_start[n]));  // entry positions
    // fill[i] is the next free slot of bucket i; it starts at each bucket's start and ends at the
    // next bucket's start.
    std::vector<long long> fill(ask_start.begin(), ask_start.end() - 1);
    std::vector<int> asker(asks.size());  // the line that asks
    // This pass visits the entries in the same order as the counting pass, so within a bucket the
    // asks keep storage order and the first fault found is the earliest asker's.
    for (int j = 0; j < n; ++j)
        for (long long k = outer[j]; k < outer[j + 1]; ++k)
            if (inner[k] < j) {
                const long long slot = fill[inner[k]]++;
                asks[slot] = k;
                asker[slot] = j;
            }

    // seen_in is stamped with the current line instead of being cleared, so each line costs only
    // its own entries; -1 means no line has listed that index yet. With a repeated index in a
    // line, position keeps the later occurrence.
    std::vector<int> seen_in(static_cast<std::size_t>(n), -1);  // line that last listed the index
    std::vector<long long> position(static_cast<std::size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
        // Lines that nobody asks are skipped, so their entries need no map.
        if (ask_start[i] == ask_start[i + 1]) continue;
        for (long long k = outer[i]; k < outer[i + 1]; ++k) {
            seen_in[inner[k]] = i;
            position[inner[k]] = k;
        }
        for (long long a = ask_start[i]; a < ask_start[i + 1]; ++a) {
            const int j = asker[a];
            const long long k = asks[a];
            // The mirror of (line j, index i) is line i listing index j; entries with index >=
            // line are never asked about, so the read side needs no mirror.
            if (seen_in[j] != i) return fault_at(Kind::MissingMirror, j, i, k);
            // With values null only the presence of the mirror is checked. A NaN on either side
            // compares unequal and is reported as MirrorDiffers.
            if (values != nullptr && !(values[k] == values[position[j]])) {
                StoredEntryFault f = fault_at(Kind::MirrorDiffers, j, i, k);
                f.value = static_cast<double>(values[k]);
                f.mirror_value = static_cast<double>(values[position[j]]);
                return f;
            }
        }
    }
    return {};
}

StoredEntryFault find_entry_outside_sorted_lower(int n, long long nnz, const int* outer,
                                                 const int* inner) {
    if (StoredEntryFault f = check_bounds(n, nnz, outer, inner)) return f;
    for (int j = 0; j < n; ++j)
        for (long long k = outer[j]; k < outer[j + 1]; ++k) {
            // Faults come back in storage order, so in any line the first offending entry decides
            // whether it is IgnoredSide or NotIncreasing.
            if (inner[k] < j) return fault_at(Kind::IgnoredSide, j, inner[k], k);
            // k > outer[j] keeps the comparison inside the line; the strict test also refuses a
            // repeated index.
            if (k > outer[j] && inner[k] <= inner[k - 1]) {
                StoredEntryFault f = fault_at(Kind::NotIncreasing, j, inner[k], k);
                f.previous = inner[k - 1];
                return f;
            }
        }
    return {};
}

std::string describe_stored_entry_fault(const StoredEntryFault& f, SparseFormat format) {
    const bool csc = format == SparseFormat::CSC;
    // Position of the entry that `line` lists at `index`, in the format's terms.
    auto at = [csc](int line, int index) {
        std::ostringstream s;
        s << "(row " << (csc ? index : line) << ", column " << (csc ? line : index) << ")";
        return s.str();
    };
    const char* ignored = csc ? "above" : "below";
    const char* read = csc ? "below" : "above";
    const char* line_name = csc ? "column" : "row";
    std::ostringstream s;
    switch (f.kind) {
        case Kind::None:
            return "no fault";
        case Kind::BadOffsets:
            s << "the offsets must start at 0 or more, never decrease and end within nnz "
                 "(offset " << f.line << ")";
            break;
        case Kind::IndexOutOfRange:
            s << "entry " << f.entry << " of " << line_name << " " << f.line << " has index "
              << f.index << " outside 0 .. n-1";
            break;
        case Kind::MissingMirror:
            s << "entry " << at(f.line, f.index) << " " << ignored
              << " the diagonal has no mirror " << at(f.index, f.line) << " " << read << " it";
            break;
        case Kind::MirrorDiffers:
            s << "entry " << at(f.line, f.index) << " " << ignored << " the diagonal holds "
              << f.value << " but its mirror " << at(f.index, f.line) << " holds "
              << f.mirror_value;
            break;
        case Kind::IgnoredSide:
            s << "entry " << at(f.line, f.index) << " lies " << ignored << " the diagonal";
            break;
        case Kind::NotIncreasing:
            s << line_name << " " << f.line << " lists index " << f.index << " after "
              << f.previous;
            break;
    }
    return s.str();
}

void throw_stored_entry_fault(const std::string& rule, const StoredEntryFault& fault,
                              SparseFormat format) {
    // The message is the rule, a colon, then the fault's description.
    throw std::invalid_argument(rule + ": " + describe_stored_entry_fault(fault, format));
}

// The template body lives only in this file, so these explicit instantiations supply the float and
// double versions that other files link against.
template StoredEntryFault find_unmirrored_entry<float>(int, long long, const int*, const int*,
                                                       const float*);
template StoredEntryFault find_unmirrored_entry<double>(int, long long, const int*, const int*,
                                                        const double*);

}  // namespace tarvo
