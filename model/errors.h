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
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace plasmosim {

inline constexpr const char* kStopNotice = "Stop - Program terminated.";

struct Stop : std::runtime_error {
  explicit Stop(const std::string& reason) : std::runtime_error(reason) {}
};

// What an input error concerns, each part when it is known: the file, its
// line (1-based), the parameter (by the name `check` prints), the reason
// (what is wrong, said without the place), and for a value set over the
// file's (--set NAME=VALUE) the setting NAME=VALUE.
struct InputFields {
  std::optional<std::string> file = std::nullopt;
  std::optional<int> line = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> setting = std::nullopt;
};

// The message of `f`: "FILE:LINE: REASON" (the parts known), or for a
// setting "--set NAME=VALUE: REASON".
std::string input_message(const InputFields& f);

struct InputError : std::runtime_error {
  explicit InputError(const std::string& msg) : std::runtime_error(msg) {}
  // The message made from the fields, as input_message says.
  explicit InputError(InputFields f) : std::runtime_error(input_message(f)), fields_(std::move(f)) {}
  // A message of its own over the fields of a refusal it reports (a file
  // named as base, whose own refusal it quotes).
  InputError(const std::string& msg, InputFields f) : std::runtime_error(msg), fields_(std::move(f)) {}
  const InputFields& fields() const { return fields_; }

 private:
  InputFields fields_;
};

struct OutputError : std::runtime_error {
  explicit OutputError(const std::string& msg) : std::runtime_error(msg) {}
};

inline std::string input_message(const InputFields& f) {
  std::string m;
  if (f.setting) {
    m = "--set " + *f.setting + ": ";
  } else if (f.file) {
    m = *f.file + ":";
    if (f.line) m += std::to_string(*f.line) + ":";
    m += " ";
  }
  return m + f.reason.value_or("");
}

// The exit statuses of the programs.
inline constexpr int kExitStopped = 1;      // a check of the model failed
inline constexpr int kExitRefused = 2;      // a command line or file refused
inline constexpr int kExitOutputFault = 3;  // an output could not be written

}  // namespace plasmosim
