// MOVXY: the displacement of one individual for this step.
#include "model/convert.h"
#include "individuals/individuals.h"

namespace plasmosim {

void MOVXY(State& S, int32_t type, int32_t& di, int32_t& dj) { movxy_draw(S.Pmov[type], S.rs.movxy, di, dj); }

}  // namespace plasmosim
