// Which half of a symmetric matrix a backend reads from the compressed arrays
// it is given, and the checks that refuse arrays a backend would misread.
//
// All three backends read the same arrays the same way when they are taken
// as compressed columns (CSC): the lower triangle, diagonal included.
// CHOLMOD ignores what lies above the diagonal, PARDISO needs exactly the
// lower triangle, and cuDSS reads the arrays as compressed rows (CSR) of which
// it keeps the upper triangle, which is that same lower triangle in CSC terms.
// An entry on the ignored side is harmless only where it mirrors one that is
// read; anything else would be silently read as another matrix.
#pragma once

#include <string>

#include "solvers/types.h"

namespace tarvo {

// One entry of the arrays that a check refused. `line` is the compressed
// line (the column in CSC, the row in CSR) that lists `index`; `entry` is the
// entry's position in the index array.
struct StoredEntryFault {
    enum class Kind {
        None,
        BadOffsets,         // offsets do not start at 0 or more, decrease, or pass nnz
        IndexOutOfRange,    // an index outside 0 .. n-1
        MissingMirror,      // ignored-side entry whose mirror on the read side is absent
        MirrorDiffers,      // ignored-side entry whose mirror holds another value
        IgnoredSide,        // any entry on the ignored side (exact-triangle rule)
        NotIncreasing,      // a line lists `index` after `previous` >= index
    };
    Kind kind = Kind::None;
    int line = -1;
    int index = -1;
    long long entry = -1;
    int previous = -1;
    double value = 0.0;         // MirrorDiffers: the entry's value
    double mirror_value = 0.0;  // MirrorDiffers: its mirror's value

    explicit operator bool() const { return kind != Kind::None; }
};

// Checks that every entry above the diagonal (CSC terms: index < line) has a
// mirror below it, and with `values` non-null that the mirror holds the same
// value. Offsets and indices are bounds-checked first. O(n + nnz) time and
// memory. Returns the first fault found, or a fault of kind None.
template <typename Scalar>
StoredEntryFault find_unmirrored_entry(int n, long long nnz, const int* outer, const int* inner,
                                       const Scalar* values);

// Checks that nothing lies above the diagonal (CSC terms: index < line) and
// that each line lists its indices in strictly increasing order.
StoredEntryFault find_entry_outside_sorted_lower(int n, long long nnz, const int* outer,
                                                 const int* inner);

// Describes a fault for a message, naming rows and columns as the arrays of
// the given format give them.
std::string describe_stored_entry_fault(const StoredEntryFault& fault, SparseFormat format);

// Throws std::invalid_argument with `rule` (who refuses, and what it reads)
// followed by the description of the fault.
[[noreturn]] void throw_stored_entry_fault(const std::string& rule, const StoredEntryFault& fault,
                                           SparseFormat format);

}  // namespace tarvo
