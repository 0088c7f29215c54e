// Parameter files in either format: the 122-line format (params/llegir.h)
// and TOML (params/toml_params.h), which may name a base file of either
// format for the values it leaves out.  A file is TOML when its name ends in
// ".toml"; any other name is read in the 122-line format.  Every reader of
// a parameter file comes in here.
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

// The text of a parameter set in the format the name `path` says.
std::string write_params(const ParamSet& ps, const std::string& path);

}  // namespace plasmosim
