// The three ways a run can fail.
//
// `Stop` is a consistency check of the model (or a limit of its tables)
// failing: the program prints the stop notice and the reason, exit status 1.
// `InputError` is a parameter file or command line that cannot be used:
// a message naming the file, the line and the parameter, exit status 2.
// `OutputError` is an output that cannot be written (disk full, no
// permission, a folder that cannot be made): a message naming the file and
// the reason, exit status 3.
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

struct OutputError : std::runtime_error {
  explicit OutputError(const std::string& msg) : std::runtime_error(msg) {}
};

// The exit statuses of the programs.
inline constexpr int kExitStopped = 1;      // a check of the model failed
inline constexpr int kExitRefused = 2;      // a command line or file refused
inline constexpr int kExitOutputFault = 3;  // an output could not be written

}  // namespace plasmosim
