// Scenarios: a parameter file of the source tree with some of its values
// set by name, and the states set up from it.  The tests and the benchmarks
// build their runs from here.
//
//   auto S = scenario::state(scenario::example("small.par", {{"Npas", "80"}, {"Fdil2", "0.8"}}));
//
// A value's name is the one `plasmosim check` prints (the parameter table's):
// "Npas", "Fdil2", "Ifase01", "Pmort0", and for glucose and lactate the field
// number that follows from Nclas ("Dif7", "Cini8" with Nclas = 6) or the
// table's own terms, whatever Nclas is ("Dif{Nclas+1}", "Cini{Nclas+2}");
// "Fdil(2)" is read as "Fdil2".
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/params.h"
#include "model/state.h"
#include "sim/sim.h"

namespace plasmosim::scenario {

// Values by name; each is written into the file as its text stands, so a
// test may also hand the reader a value of the wrong form.
using Values = std::map<std::string, std::string>;

struct Scenario {
  std::string file;  // parameter file in the 122-line format, relative to the source tree
  Values values;     // values set by name
  std::string name;  // as a benchmark prints it (empty: the file's)
};

// The lines of a text, without their newlines (a last line without one too).
std::vector<std::string> lines_of(const std::string& text);

// The source tree, and a path inside it.
std::string source_dir();
std::string source_path(const std::string& rel);

// The text of a parameter file in the 122-line format (one line of the
// format per line of the file, as the examples are laid out) with `values`
// written in by name.  Nclas and Nfase given among the values name the
// fields and phases; a phase value past the file's Nfase is added to its
// line.  std::invalid_argument for a name the parameter table does not know
// (naming the nearest), or a value the file's lines have no place for.
std::string with_values(const std::string& text, const Values& values);

// The text of the scenario's file with its values written in.
std::string text(const Scenario& sc);

// The parameters the reader makes of the scenario (limit checks and
// refusals included: Stop and InputError as for any file).
ParamSet read(const Scenario& sc);

// A state set up for the scenario (`capacity`: the record table's size, 0 the
// model's choice; `threads`: its lattice sweeps, 0 the model's choice).
std::unique_ptr<State> state(const Scenario& sc, int32_t capacity = 0, Observer* obs = nullptr, int threads = 0);

// The same advanced by `steps` steps (std::runtime_error when the culture
// dies out on the way).
std::unique_ptr<State> advanced(const Scenario& sc, int32_t steps, Observer* obs = nullptr, int threads = 0);

// The scenario's parameters with the lattice tables built (wrap, site
// orders, neighbourhoods: DESCEL, CPC, ITERAC) and `capacity` records, but
// no culture and no medium.
std::unique_ptr<State> bare_state(const Scenario& sc, int32_t capacity = 2000);

// An example of examples/ ("small.par") with some values set by name.
Scenario example(const std::string& file, Values values = {});

// The benchmarks' runs: the standard example, the large culture shipped
// beside the benchmarks, and that culture on an Ngrid x Ngrid lattice with
// `cells` erythrocytes, glucose and lactate scaled with the sites so that
// every site starts as in the large culture.
Scenario standard();
Scenario large();
Scenario scaled(int32_t ngrid, int32_t cells, int32_t steps);

}  // namespace plasmosim::scenario
