// Reading the parameter file (list-directed, 122 lines) and setting up the
// run parameters from it.
#pragma once
#include <cstdint>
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
// The run's tables must fit the machine's memory (memory_available()), or
// the `memory` bytes given.
ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov = {});
ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov, uint64_t memory);

// Reads and sets up in one go.
ParamSet LLEGIR_file(const std::string& path, const Overrides& ov = {});

// The memory a run may use: the machine's physical memory, or less where a
// control group or a resource limit of the process caps it.
uint64_t memory_available();

// Refuses (InputError naming the file, the line and the parameter whose
// tables weigh most) parameters whose run needs more than `available` bytes.
void check_memory(const ParamSet& ps, uint64_t available);

// The largest stable diffusion coefficient of the explicit nine-point step.
double diffusion_stability_bound();

}  // namespace plasmosim
