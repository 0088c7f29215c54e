// Fuzz target: bytes -> the CSV file of a run resumed from its checkpoint.
//
// The fixture's run is taken to step 7, the bytes are written as the CSV
// file and made ready for the rows after step 7, as `--resume` does.  A
// refusal is a normal outcome.  A file that is accepted must be cut to what
// it held up to the end of step 7's row: the header first, the row of step 7
// (exactly the state's) last, never grown or changed.  A crash, a sanitizer
// report or any other kept file is a finding.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fixture.h"
#include "fuzz/paths.h"
#include "io/checkpoint.h"
#include "io/csv.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "sim/sim.h"

namespace {

using namespace plasmosim;

constexpr int32_t kStep = 7;

const State& state() {
  static const std::unique_ptr<State> S = [] {
    auto s = std::make_unique<State>();
    s->set_threads(1);
    apply_seed(s->rs, fuzzfix::kSeed);
    setup(*s, fuzzfix::params().p, nullptr, fuzzfix::kCapacity);
    for (int32_t k = 1; k <= kStep; ++k) run_step(*s, k);
    return s;
  }();
  return *S;
}

std::string file_path() { return fuzzfix::work_dir() + "/run.csv"; }

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "resumed CSV: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const State& S = state();
  const std::string path = file_path();
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << in;
  bool accepted = true;
  try {
    prepare_resumed_csv(path, S);
  } catch (const InputError&) {
    accepted = false;
  }
  const std::string out = fuzzfix::slurp(path);
  ::unlink(path.c_str());
  if (!accepted) {
    if (out != in) finding("a refused file was changed");
    return 0;
  }
  const std::string header = csv_header(S) + "\n", last = csv_row(S, kStep) + "\n";
  if (in.empty()) {
    if (out != header) finding("an empty file did not get the header alone");
    return 0;
  }
  if (in.compare(0, out.size(), out) != 0) finding("the kept part is not the start of the file");
  if (out.compare(0, header.size(), header) != 0) finding("the kept part does not start with the header");
  if (out.size() < header.size() + last.size() || out.compare(out.size() - last.size(), last.size(), last) != 0)
    finding("the kept part does not end with the checkpoint's row");
  return 0;
}
