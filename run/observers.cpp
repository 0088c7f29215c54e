/*
 * Hands run events to the listed observers in turn, and raises a stop flag from the step event.
 */
#include "run/observers.h"

namespace plasmosim {

void Fanout::on_setup(const State& S) {
  for (auto* o : list)
    if (o) o->on_setup(S);
}

void Fanout::on_start(const State& S) {
  for (auto* o : list)
    if (o) o->on_start(S);
}

void Fanout::on_step(const State& S, int32_t step) {
  for (auto* o : list)
    if (o) o->on_step(S, step);
}

void Fanout::on_end(const State& S, const RunEnd& e) {
  for (auto* o : list)
    if (o) o->on_end(S, e);
}

void Cancel::on_step(const State&, int32_t step) {
  // A negative `after` sets no step limit; once raised, `flag` is not lowered here.
  if (after >= 0 && step >= after) flag = true;
  for (const auto* w : watch)
    if (w && w->load()) flag = true;
}

}  // namespace plasmosim
