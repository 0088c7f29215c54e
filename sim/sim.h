// The simulation: set-up, the medium check, the step (the visit loop,
// ACTUAL's order of stages, the model side of SORTID) and the time loop.
// The one place that calls both the medium and the individuals.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "model/params.h"
#include "model/state.h"

namespace plasmosim {

// How a run ended.  OutputFault is the one end the time loop never gives:
// the run's session records it in the run's manifest when an output of the
// run could not be written (the error goes on to the caller).
enum class EndKind { Completed, OutputLimit, DiedOut, Stopped, Interrupted, OutputFault };

struct RunEnd {
  EndKind kind = EndKind::Completed;
  int32_t step = 0;    // the last step begun (for a stop, dying out or an output fault) or completed
  std::string reason;  // for a stop or an output fault
};

// Sees the state at fixed points of a run; it must not change it.
struct Observer {
  virtual ~Observer() = default;
  virtual void on_setup(const State&) {}                   // parameters set (window set-up)
  virtual void on_start(const State&) {}                   // culture built, medium checked
  virtual void on_step(const State&, int32_t /*step*/) {}  // after the step's output
  virtual void on_end(const State&, const RunEnd&) {}
};

// The parameters into the state, the tables, the initial culture and the
// exact check of the medium totals.  A record capacity of 0 takes the
// record table the parameters need.
void setup(State& S, const Params& p, Observer* obs = nullptr, int32_t record_capacity = 0);

// The exact check that every field's lattice sum equals its stored total.
void check_medium(const State& S);

enum class StepOutcome { Continue, DiedOut, OutputLimit };

// Runs step s (ageing, visiting order, the individuals' turns, ACTUAL,
// SORTID).  DiedOut: the last individual died inside the step, which ends
// at once.  OutputLimit: the step's output passed the limit.
StepOutcome run_step(State& S, int32_t s);

// run_step's three parts: the ageing and the visiting order (the number of
// individuals listed in Iorder), the turns (visit_listed), and the rest of
// step s once every turn is done (ACTUAL, SORTID, the step count).
int32_t list_turns(State& S);
void finish_step(State& S, int32_t s);

// The visit of one listed individual (moves, feeds, infection, death).
void visit(State& S, int32_t s, int32_t r);

// The visits of the n individuals listed in Iorder, in that order; false
// when the last individual died (the step ends there).
bool visit_listed(State& S, int32_t s, int32_t n);

// The model side of the step output: the infected-count check, the
// composition, the output count, the rebuild of the per-site free parasites
// and the normal deviates of the histogram.
void SORTID(State& S, int32_t Ipas);

// ACTUAL: once per step after the individuals' turns: the medium's stages,
// then the culture's (parasitaemia, mixing, dilution, end checks).
void ACTUAL(State& S, int32_t step);

// Whether SORTID draws the pictures at this call.
bool sortid_draws(const State& S, int32_t Ipas);

// The time loop: up to n steps from step S.step + 1, each followed by the
// observers' on_step and then the cancel flag.  Returns the run's end (the
// observers' on_end called) when it ended: the population died out, the
// output passed its limit, the model stopped, the flag was set, or step
// Npas is done (also when it was done before, or is reached by these n
// steps); nothing while the run goes on.
std::optional<RunEnd> advance(State& S, int64_t n, Observer* obs = nullptr, const std::atomic<bool>* cancel = nullptr);

// A whole run from step S.step + 1 to its end: advance without a limit.
RunEnd run(State& S, Observer* obs = nullptr, const std::atomic<bool>* cancel = nullptr);

// The sentence of a run's end ("run ended after step 100").
std::string describe(const RunEnd& e);

// The name of an end, as the manifests, NetCDF files, sweep summaries and
// the Python package give it: "completed", "output limit", "died out",
// "stopped", "interrupted", "output fault".
std::string end_reason(EndKind k);

}  // namespace plasmosim
