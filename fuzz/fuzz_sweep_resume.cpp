// Fuzz target: bytes -> the summary (runs.csv) of a sweep folder, and a
// shard's part beside it, as a sweep started again over the folder reads them.
//
// The folder belongs to the fixture's sweep of eight runs; the CSV files of
// runs 1 to 6 are in place, those of runs 7 and 8 are not.  The bytes are
// written as the summary and the folder is opened.  A run may be taken as
// complete only when its CSV is in place; the summary written back must read
// back to the same set of complete runs, with the same rows.  A crash, a
// sanitizer report, an exception, or a run taken as complete without its CSV,
// is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fixture.h"
#include "fuzz/paths.h"
#include "model/errors.h"
#include "sweep/output.h"
#include "sweep/plan.h"

namespace {

namespace fs = std::filesystem;
using namespace plasmosim;

constexpr size_t kWithCsv = 6;

const sweep::Plan& plan() {
  static const sweep::Plan p = [] {
    const std::string dir = fuzzfix::work_dir() + "/sweep";
    const std::string base = fuzzfix::params_text();
    sweep::Plan plan = sweep::parse_plan(fuzzfix::sweep_text(dir), "fuzz.toml", &base);
    fs::create_directories(dir + "/runs");
    for (size_t k = 0; k < kWithCsv; ++k) std::ofstream(dir + "/runs/" + plan.runs[k].id + ".csv") << "step\n";
    return plan;
  }();
  return p;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "sweep folder: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const sweep::Plan& p = plan();
  const std::string summary = p.output + "/runs.csv";
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(summary, std::ios::binary | std::ios::trunc) << text;
  // The same rows as a shard's part, read beside the summary.
  fs::create_directories(p.output + "/parts");
  std::ofstream(p.output + "/parts/shard-1-of-2.fuzz.csv", std::ios::binary | std::ios::trunc) << text;
  std::vector<size_t> pending;
  std::string written;
  {
    sweep::Output out(p);
    pending = out.pending();
    if (out.complete() + pending.size() != p.runs.size()) finding("complete and pending runs do not add up");
    for (size_t k = kWithCsv; k < p.runs.size(); ++k)
      if (std::find(pending.begin(), pending.end(), k) == pending.end())
        finding("a run without its CSV taken as complete");
    written = fuzzfix::slurp(summary);
  }
  {
    sweep::Output again(p);
    if (again.pending() != pending) finding("the summary written back reads back to other runs");
    if (fuzzfix::slurp(summary) != written) finding("the summary written back changes when read again");
  }
  return 0;
}
