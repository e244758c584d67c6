// Checks of the permutation conventions the fill comparison rests on.
#pragma once

#include "json_writer.h"

namespace tarvo::bench {

// On a 40 x 40 grid: METIS_NodeND's perm must give less fill than its iperm
// (so perm is new-to-old, as tarvo's), AMD's P given to CHOLMOD must give the
// fill of CHOLMOD's own AMD and less than its inverse (so CHOLMOD reads a given
// permutation new-to-old), and tarvo's perm must beat its inverse. Records the
// numbers under "convention_checks" and returns false when one fails.
bool check_conventions(JsonWriter& json);

}  // namespace tarvo::bench
