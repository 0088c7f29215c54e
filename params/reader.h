// The reading that both formats of parameter file share: the file's text,
// the values line by line of the 122-line format with the overrides and the
// model's checks.  Whether a run's tables fit the machine: params/memory.h.  The formats
// themselves: params/llegir.h (122 lines) and params/toml_params.h; a file
// of either kind: params/param_files.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/params.h"

namespace plasmosim {

// Reads the whole file into memory; InputError when it is missing, a
// directory, a FIFO, a device or a socket (refused at once, never waited
// on), unreadable or unreasonably large.
std::string read_param_text(const std::string& path);

// One value a source hands to the reader: the table row and name the reader
// asks for, and the value with the file and line it comes from.
struct SourceValue {
  int row = -1;
  std::string name;
  bool is_int = false;
  int32_t i = 0;
  float f = 0;
  std::string file;  // empty: the file being read
  int line = 0;
};

// Where the values come from: the 122-line format or a TOML file.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // Fills `slots`, the values of line `line` of the 122-line format, which
  // `labels` label lines precede (the values the file's counts leave out are
  // not asked for).  A value not given keeps its zero.
  virtual void read_line(int line, int labels, std::vector<SourceValue>& slots) = 0;
  // After the last line: what the source still has to say (keys never read).
  virtual void finish(const ParamSet&) {}
};

// The reading shared by both formats: the values line by line of the
// format, each override applied as its value is read, then the run
// parameters.  `checked`: the model's four limit checks (Stop) and the
// refusals (InputError) too; without, only the values (for conversion).
ParamSet read_values(ValueSource& src, const std::string& file, const Overrides& ov, bool checked);

// A value of the 122-line format: integer / real token (the reader's forms);
// false with the reason in `why` when it is not one.
bool parse_int_token(const std::string& tok, int32_t& out, std::string& why);
bool parse_real_token(const std::string& tok, float& out, std::string& why);

// The largest stable diffusion coefficient of the explicit nine-point step.
double diffusion_stability_bound();

}  // namespace plasmosim
