// Reading the parameter file (list-directed, 122 lines) and setting up the
// run parameters from it.
#pragma once
#include <optional>
#include <string>

#include "model/params.h"

namespace plasmosim {

// Which file a run reads: the argument when given, else $FORT12, else fort.12.
std::string param_file_name(const std::optional<std::string>& arg);

// Reads the whole file into memory; InputError when it is missing, a
// directory, unreadable or unreasonably large.
std::string read_param_text(const std::string& path);

// LLEGIR over the text of a parameter file named `file`.  Overrides replace
// a value as soon as it is read.  Throws Stop for the four limit checks that
// are part of the model and InputError for a value of the wrong form, a file
// that ends early, or a value outside what the tables can hold.
ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov = {});

// Reads and sets up in one go.
ParamSet LLEGIR_file(const std::string& path, const Overrides& ov = {});

// The largest stable diffusion coefficient of the explicit nine-point step.
double diffusion_stability_bound();

}  // namespace plasmosim
