// The failures of an individual's turn (individuals/turn.h), out of line.
#include <string>

#include "individuals/individuals.h"
#include "model/errors.h"

namespace plasmosim::turn_detail {

void infect_fail(int32_t r, const std::string& what) {
  throw Stop("infection of record " + std::to_string(r) + ": " + what);
}

void negative_tally(int q, int32_t n) {
  throw Stop("negative tally: Ntype(" + std::to_string(q) + ") = " + std::to_string(n));
}

void free_slots_full(int32_t r) { throw Stop("free-slot stack full at record " + std::to_string(r)); }

}  // namespace plasmosim::turn_detail
