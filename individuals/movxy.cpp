// MOVXY: the displacement of one individual for this step.
#include "individuals/individuals.h"
#include "model/convert.h"

namespace plasmosim {

void MOVXY(State& S, Turn& t) { movxy_draw(S.Pmov[t.type], S.rs.movxy, t.di, t.dj); }

}  // namespace plasmosim
