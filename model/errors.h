// The two ways a run can fail.
//
// `Stop` is a consistency check of the model (or a limit of its tables)
// failing: the program prints the stop notice and the reason, exit status 1.
// `InputError` is a parameter file or command line that cannot be used:
// a message naming the file, the line and the parameter, exit status 2.
#pragma once
#include <stdexcept>
#include <string>

namespace plasmosim {

inline constexpr const char* kStopNotice = "Stop - Program terminated.";

struct Stop : std::runtime_error {
  explicit Stop(const std::string& reason) : std::runtime_error(reason) {}
};

struct InputError : std::runtime_error {
  explicit InputError(const std::string& msg) : std::runtime_error(msg) {}
};

}  // namespace plasmosim
