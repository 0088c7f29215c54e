// The small run the file-format fuzz targets and their seed maker share: the
// small example on a 6 x 6 lattice with 36 cells, the medium in
// proportion, and 40 steps, a record
// table of 300, seed 5.  Checkpoints and sweep folders fuzzed by the targets
// belong to this run, so that a well-formed input gets past the identity
// checks to the restoring code.
#pragma once
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "io/checkpoint.h"
#include "params/llegir.h"

namespace fuzzfix {

inline constexpr uint64_t kSeed = 5;
inline constexpr int32_t kCapacity = 300;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// examples/small.par with the lattice side, the cell count and the steps cut down.
inline std::string params_text() {
  std::istringstream in(slurp(std::string(PLASMOSIM_SOURCE_DIR) + "/examples/small.par"));
  std::string out, line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (n == 6) line = "40";
    if (n == 12) line = "6";
    if (n == 102) line = "36";
    if (n == 119) line = "1.08e8";  // the medium in proportion to the sites
    if (n == 122) line = "3.6e6";
    out += line + "\n";
  }
  return out;
}

inline const plasmosim::ParamSet& params() {
  static const plasmosim::ParamSet ps = plasmosim::LLEGIR(params_text(), "fuzz.par");
  return ps;
}

inline const plasmosim::RunIdentity& identity() {
  static const plasmosim::RunIdentity id = plasmosim::run_identity(params(), kSeed, kCapacity);
  return id;
}

// The sweep of the summary target: two values of two parameters, two seeds.
inline std::string sweep_text(const std::string& output) {
  return "base = \"fuzz.par\"\noutput = \"" + output +
         "\"\nseeds = [1, 2]\n[vary]\nPinf0 = [0.05, 0.1]\nKmix = [0, 120]\n";
}

}  // namespace fuzzfix
