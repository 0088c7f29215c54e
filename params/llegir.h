// LLEGIR: the parameter file in the 122-line format (list-directed values
// under their label lines), and its writing.  A file of either format, by
// its name: params/param_files.h.
#pragma once
#include <cstdint>
#include <string>

#include "model/params.h"

namespace plasmosim {

// LLEGIR over the text of a parameter file named `file`.  Overrides replace
// a value as soon as it is read.  Throws Stop for the four limit checks that
// are part of the model and InputError for a value of the wrong form, a file
// that ends early, or a value outside what the tables can hold.  Whether
// the run's tables fit the machine is a step of its own (params/memory.h).
ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov = {});

// The same with the limit checks and refusals or without (`checked`).
ParamSet read_par_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked);

// The text of a parameter set in the 122-line format: every value of the
// set, the 4-byte reals in their shortest form that reads back to the same
// value.
std::string write_par(const ParamSet& ps);

}  // namespace plasmosim
