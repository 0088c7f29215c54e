// Writes the seed corpora of the file-format fuzz targets from the current
// formats (run by fuzz/run.sh before fuzzing, so the seeds never go stale):
//   fuzz_seeds DIR  ->  DIR/checkpoint/, DIR/resume_csv/, DIR/sweep_resume/
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "io/checkpoint.h"
#include "io/csv.h"
#include "sim/sim.h"
#include "model/seeds.h"
#include "pictures/pictures.h"
#include "fuzz/fixture.h"
#include "sweep/output.h"
#include "sweep/plan.h"

namespace {

using namespace plasmosim;

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::unique_ptr<State> fresh(Observer* obs = nullptr) {
  auto S = std::make_unique<State>();
  S->set_threads(1);
  apply_seed(S->rs, fuzzfix::kSeed);
  setup(*S, fuzzfix::params().p, obs, fuzzfix::kCapacity);
  return S;
}

void checkpoints(const std::string& dir) {
  auto S = fresh();
  std::string csv = csv_header(*S) + "\n" + csv_row(*S, 0) + "\n";
  for (int32_t s = 1; s <= 25; ++s) {
    if (s == 1 || s == 7 || s == 25) put(dir + "/checkpoint/step" + std::to_string(S->step), checkpoint_bytes(*S, fuzzfix::identity()));
    if (run_step(*S, s) != StepOutcome::Continue) break;
    csv += csv_row(*S, s) + "\n";
    if (s == 7) put(dir + "/resume_csv/to-step7", csv);
    if (s == 12) {
      put(dir + "/resume_csv/to-step12", csv);
      put(dir + "/resume_csv/to-step12-cut", csv.substr(0, csv.size() - 9));
    }
  }
  put(dir + "/resume_csv/header-only", csv.substr(0, csv.find('\n') + 1));

  // With the pictures' state, as a run with windows or --frames writes it.
  display::Pictures pictures;
  auto P = fresh(&pictures);
  for (int32_t s = 1; s <= 3; ++s) {
    run_step(*P, s);
    pictures.on_step(*P, s);
  }
  // The whole state holds the pixels of every window (well over a megabyte,
  // which would slow every input down a hundredfold); the seeds hold its
  // beginning up to the first window's pixels, and the same cut short.
  std::ostringstream os(std::ios::binary);
  pictures.save(os);
  const std::string whole = os.str();
  for (size_t keep : {size_t{9000}, size_t{200}}) {
    const std::vector<CheckpointSection> extra{
        {"pictures", [&](std::ostream& o) { o << whole.substr(0, keep); }, [](std::istream&) {}}};
    put(dir + "/checkpoint/step3-pictures-" + std::to_string(keep), checkpoint_bytes(*P, fuzzfix::identity(), extra));
  }
}

void summaries(const std::string& dir) {
  const std::string base = fuzzfix::params_text();
  const sweep::Plan plan = sweep::parse_plan(fuzzfix::sweep_text("/nonexistent"), "fuzz.toml", &base);
  sweep::Result r;
  r.end_step = 40;
  r.Npt = 23;
  r.Ninft = 4;
  r.peak_Iperci = 250;
  r.peak_step = 12;
  r.wall_seconds = 0.125;
  std::string all = sweep::summary_header(plan) + "\n";
  for (const sweep::Run& run : plan.runs) {
    all += sweep::summary_row(plan, run, r) + "\n";
    r.kind = run.index % 2 ? EndKind::DiedOut : EndKind::Stopped;
  }
  put(dir + "/sweep_resume/all", all);
  put(dir + "/sweep_resume/cut", all.substr(0, all.size() * 2 / 3));
  put(dir + "/sweep_resume/header-only", sweep::summary_header(plan) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"checkpoint", "resume_csv", "sweep_resume"}) std::filesystem::create_directories(dir + "/" + sub);
  checkpoints(dir);
  summaries(dir);
  return 0;
}
