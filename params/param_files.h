// Parameter files in either format: the 122-line format (LLEGIR) and TOML,
// whose keys are the names of the parameter table grouped in sections, e.g.
//
//   base = "standard.par"   # optional: the values left out come from here
//   [time]
//   Npas = 600
//
// A file is TOML when its name ends in ".toml"; any other name is read in
// the 122-line format.
#pragma once
#include <string>

#include "model/params.h"

namespace plasmosim {

bool is_toml_name(const std::string& path);

// Reads a parameter set from the text of `file` in the format its name says.
// `checked`: with the model's limit checks and the refusals, as a run reads
// it; without, the values only (what a conversion carries over).
ParamSet read_params(const std::string& text, const std::string& file, const Overrides& ov = {}, bool checked = true);
ParamSet read_params_file(const std::string& path, const Overrides& ov = {}, bool checked = true);

// The TOML reader alone (`depth`: how many files named this one as base).
ParamSet read_toml_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked,
                          int depth = 0);

// The text of a parameter set in each format: every value of the set, the
// 4-byte reals in their shortest form that reads back to the same value.
std::string write_par(const ParamSet& ps);
std::string write_toml(const ParamSet& ps);
std::string write_params(const ParamSet& ps, const std::string& path);  // by the name's format

}  // namespace plasmosim
