// MOVXY: the displacement of one individual for this step.
#include "core/convert.h"
#include "individuals/individuals.h"

namespace plasmosim {

void MOVXY(State& S, int32_t type, int32_t& di, int32_t& dj) {
  const float D = S.Pmov[type];
  const float w = static_cast<float>((D + 0.5) * 2.0);
  di = NINT(RAN(S.rs.movxy) * w - D - 0.5);
  dj = NINT(RAN(S.rs.movxy) * w - D - 0.5);
  const int32_t m = INT(D);
  // For a whole D the one draw (u = 0) that would step D+1 back stays put.
  if (D - m == 0) {
    if (di == -(m + 1)) di = 0;
    if (dj == -(m + 1)) dj = 0;
  }
}

}  // namespace plasmosim
