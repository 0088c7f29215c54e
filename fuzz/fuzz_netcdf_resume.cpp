// Fuzz target: bytes -> the FILE.part of a killed run's NetCDF file, handed
// to a resumed run.
//
// The fuzz fixture's run is resumed from its checkpoint of step 7 with
// --netcdf and the lattice fields every 5 steps; the bytes are the part file
// the killed run left.  The writer either refuses the file (InputError, a
// normal outcome) or takes its records over, and the run goes on for three
// steps and ends.  A crash, a sanitizer report, a hang, an allocation beyond
// the run's needs, or a finished file that does not open or whose steps are
// not one after the other up to the last step run, is a finding.
#include <netcdf.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fixture.h"
#include "fuzz/paths.h"
#include "io/checkpoint.h"
#include "io/netcdf.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "sim/sim.h"

namespace {

using namespace plasmosim;
namespace fs = std::filesystem;

constexpr int32_t kFrom = 7, kSteps = 3, kFieldsEvery = 5;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "continued NetCDF file: %s\n", what.c_str());
  std::abort();
}

// The checkpoint of step 7 of the fixture's run.
const std::string& checkpoint_at_step7() {
  static const std::string bytes = [] {
    auto S = std::make_unique<State>();
    S->set_threads(1);
    apply_seed(S->rs, fuzzfix::kSeed);
    setup(*S, fuzzfix::params().p, nullptr, fuzzfix::kCapacity);
    for (int32_t s = 1; s <= kFrom; ++s) run_step(*S, s);
    return checkpoint_bytes(*S, fuzzfix::identity());
  }();
  return bytes;
}

void check_finished(const std::string& path, int32_t last) {
  int nc = -1;
  if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) finding("the finished file does not open");
  int d = -1, v = -1;
  size_t len = 0;
  if (nc_inq_dimid(nc, "time", &d) != NC_NOERR || nc_inq_dimlen(nc, d, &len) != NC_NOERR || len == 0 ||
      nc_inq_varid(nc, "step", &v) != NC_NOERR)
    finding("the finished file has no steps");
  std::vector<int> steps(len);
  if (nc_get_var_int(nc, v, steps.data()) != NC_NOERR) finding("the finished file's steps do not read");
  nc_close(nc);
  for (size_t k = 1; k < len; ++k)
    if (steps[k] != steps[k - 1] + 1) finding("its steps are not one after the other");
  if (steps.back() != last) finding("its last step is not the run's");
}

}  // namespace

// The HDF5 library keeps memory on its error paths past the end of the
// process: leaks are not looked for in this target (the writer's own memory
// is looked after by the other targets and the sanitizer test suite).
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the sanitizer's own hook
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// The writer reads a file first in a child process, which a damaged file
// may end by a sanitizer report: that child is not the fuzzer, and must not
// write its input out as a finding of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pthread_atfork(nullptr, nullptr, [] { __sanitizer_set_death_callback(nullptr); });
  // The folder of the files is made first (removed at the end).
  fuzzfix::work_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzfix::work_dir() + "/run.nc";
  std::error_code ec;
  for (const std::string& f : {path, NetcdfWriter::part_path(path), NetcdfWriter::part_path(path) + ".tmp"})
    fs::remove(f, ec);
  std::ofstream(NetcdfWriter::part_path(path), std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  auto S = std::make_unique<State>();
  S->set_threads(1);
  restore_checkpoint(parse_checkpoint(checkpoint_at_step7(), "fuzz.ck"), fuzzfix::params().p, *S);
  NetcdfRun r;
  r.path = path;
  r.params = &fuzzfix::params();
  r.seed = fuzzfix::kSeed;
  r.param_file = "fuzz.par";
  r.fields_every = kFieldsEvery;
  r.fields_deflate = 0;  // the fields as they are, as the seeds have always held them
  r.resume = true;
  r.resumed_from = "fuzz.ck";
  r.build = BuildInfo{};
  r.end_time = "2000-01-01T00:00:00Z";
  NetcdfWriter w(std::move(r));
  try {
    w.on_setup(*S);
  } catch (const InputError&) {
    return 0;
  }
  RunEnd end;
  end.kind = EndKind::Interrupted;
  end.step = S->step;
  for (int32_t s = S->step + 1; s <= kFrom + kSteps; ++s) {
    if (run_step(*S, s) != StepOutcome::Continue) finding("the fixture's run ended early");
    w.on_step(*S, s);
    end.step = s;
  }
  w.on_end(*S, end);
  check_finished(path, end.step);
  return 0;
}
