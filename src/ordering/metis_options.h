// METIS options shared by the k-way partitions of the ordering (patches and
// bisections of the quotient graph).
#pragma once

#include <metis.h>

namespace tarvo {

// Fills options with METIS defaults, then a k-way partition minimising the
// total communication volume: no debug output, no contiguity, no compression,
// zero-based numbering.
inline void set_kway_volume_options(idx_t (&options)[METIS_NOPTIONS]) {
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_PTYPE] = METIS_PTYPE_KWAY;
    options[METIS_OPTION_OBJTYPE] = METIS_OBJTYPE_VOL;
    options[METIS_OPTION_DBGLVL] = 0;
    options[METIS_OPTION_CONTIG] = 0;
    options[METIS_OPTION_COMPRESS] = 0;
    options[METIS_OPTION_NUMBERING] = 0;
}

}  // namespace tarvo
