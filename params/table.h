// The parameter table: every value of the parameter file with its name, its
// place in the 122-line format, its type, the range the reader allows, its
// unit, a one-line description and its group.  The reader's range checks and
// messages, `check`, `--set`, the sweep names, the TOML format, the schema,
// docs/parameters.md and the desktop form are all generated from it; only the
// rules that tie several parameters together are code (params/llegir.cpp).
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace plasmosim {

enum class ParamType { Int, Real };

// The groups; each is one [section] of a TOML file, in this order.
enum class ParamGroup {
  Time,
  Lattice,
  Movement,
  Medium,
  Parasites,
  Cycle,
  Death,
  Initial,
  Subculture,
  Display,
  Unused
};
inline constexpr int kParamGroups = 11;

// How a value's name and presence follow the counts of the file.
enum class ParamIndex {
  None,     // one value, named as is
  Phase,    // Ifase0(k): present for k = 1..Nfase
  Type,     // Pmort(k): present for k = 0..Nfase
  Glucose,  // field Nclas+1: the name carries the field number
  Lactate,  // field Nclas+2
};

struct ParamInfo {
  const char* base;  // name, or the stem of an indexed name ("Pmort", "Dif")
  ParamIndex index;
  int k;     // the index of Phase and Type values
  int line;  // line of the 122-line format
  int pos;   // position on that line, 1-based
  ParamType type;
  ParamGroup group;
  double lo, hi;     // the range the reader allows (whole 4-byte range when unbounded)
  const char* rule;  // what else refuses the value (a rule between parameters), or nullptr
  const char* unit;  // or nullptr
  const char* description;
  bool optional;  // may be left out of a TOML file (a value the model does not use)
};

inline constexpr double kIntMin = std::numeric_limits<int32_t>::min();
inline constexpr double kIntMax = std::numeric_limits<int32_t>::max();
inline constexpr double kRealMax = std::numeric_limits<float>::max();

// Every value of the file, in file order.
const std::vector<ParamInfo>& param_table();

// The name `check` prints for a value with the file's Nclas (e.g. "Dif7" for
// the glucose diffusion when Nclas = 6, "Pmort0", "Npas").
std::string param_name(const ParamInfo& p, int64_t nclas);

// Whether the file holds the value at all with its Nfase.
bool param_present(const ParamInfo& p, int64_t nfase);

// The name of the value in the table's own terms, independent of the counts
// ("Dif(Nclas+1)", "Pmort(k)"), as the documentation and schema show it.
std::string param_pattern(const ParamInfo& p);

// The section of a group ("time", "initial_culture") and its title.
const char* group_key(ParamGroup g);
const char* group_title(ParamGroup g);

// Whether the range is bounded below / above (not the whole 4-byte range).
bool has_lo(const ParamInfo& p);
bool has_hi(const ParamInfo& p);

// The allowed values as text, e.g. "1..20", "0 or more", "any"; the rule
// between parameters follows after "; ".
std::string range_text(const ParamInfo& p);

// The table row of a name as the file's counts resolve it; -1 when none.
int find_param(const std::string& name, int64_t nclas, int64_t nfase);

// Of `candidates`, the one nearest to `name` (edit distance, case ignored).
std::string nearest_name(const std::string& name, const std::vector<std::string>& candidates);

// The shortest decimal text that reads back as the same 4-byte real, with a
// decimal point or an exponent ("0.1", "1.0", "1.2e+11").
std::string real_text(float v);

}  // namespace plasmosim
