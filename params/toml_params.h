// The parameter file in TOML: the keys are the names of the parameter table
// grouped in sections, e.g.
//
//   base = "standard.par"   # optional: the values left out come from here
//   [time]
//   Npas = 600
//
// The file named as base is read by params/param_files.h, in its own format.
#pragma once
#include <optional>
#include <string>

#include "model/params.h"

namespace plasmosim {

// The file a TOML parameter text names as base (a relative name beside
// `file`) and the line that names it; none when it names none.  InputError
// for a text that is not TOML or a base that is not a file name.
struct TomlBase {
  std::string path;
  int line = 0;
};
std::optional<TomlBase> toml_base(const std::string& text, const std::string& file);

// The TOML reader alone: the values `file` leaves out come from `base`
// (nullptr: it names none).  `checked`: with the model's limit checks and
// the refusals, as a run reads it; without, the values only.
ParamSet read_toml_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked,
                          const ParamSet* base);

// The text of a parameter set in TOML: every value of the set with its
// description, unit and range, the 4-byte reals in their shortest form that
// reads back to the same value.
std::string write_toml(const ParamSet& ps);

}  // namespace plasmosim
