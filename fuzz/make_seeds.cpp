// Writes the seed corpora of the file-format fuzz targets from the current
// formats (run by fuzz/run.sh before fuzzing, so the seeds never go stale):
//   fuzz_seeds DIR  ->  DIR/checkpoint/, DIR/resume_csv/, DIR/sweep_resume/,
//                       DIR/netcdf_resume/, DIR/toml/
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fixture.h"
#include "io/checkpoint.h"
#include "io/csv.h"
#include "io/manifest.h"
#include "io/netcdf.h"
#include "model/seeds.h"
#include "params/param_files.h"
#include "params/toml_params.h"
#include "pictures/pictures.h"
#include "sim/sim.h"
#include "sweep/output.h"
#include "sweep/plan.h"

namespace {

using namespace plasmosim;

void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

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
    if (s == 1 || s == 7 || s == 25)
      put(dir + "/checkpoint/step" + std::to_string(S->step), checkpoint_bytes(*S, fuzzfix::identity()));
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
  StringSink whole;
  BinWriter w(whole);
  pictures.save(w);
  for (size_t keep : {size_t{9000}, size_t{200}}) {
    const std::vector<CheckpointSection> extra{
        {"pictures", [&](BinWriter& o) { o.bytes(std::string_view(whole.buf).substr(0, keep)); }, [](BinReader&) {}}};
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

// The part files of the fixture's run with its fields every 5 steps, as a
// killed run leaves them: up to step 12 (and cut short), up to step 7 only,
// one of another seed, and the finished file of 12 steps.
void netcdf_parts(const std::string& dir) {
  const std::string work = dir + "/netcdf_resume/work";
  std::filesystem::create_directories(work);
  auto write_run = [&](const std::string& name, uint64_t seed, int32_t last, bool end) {
    const std::string path = work + "/" + name;
    auto S = fresh();
    NetcdfRun r;
    r.path = path;
    r.params = &fuzzfix::params();
    r.seed = seed;
    r.param_file = "fuzz.par";
    r.fields_every = 5;
    r.fields_deflate = 0;  // the fields as they are, as the seeds have always held them
    // No build or time of this program's: the seeds are the same bytes anywhere.
    r.build = BuildInfo{build_info().version, "", "", "", ""};
    r.end_time = "2000-01-01T00:00:00Z";
    {
      NetcdfWriter w(std::move(r));
      w.on_start(*S);
      for (int32_t s = 1; s <= last; ++s) {
        run_step(*S, s);
        w.on_step(*S, s);
      }
      if (end) w.on_end(*S, RunEnd{EndKind::Interrupted, last, ""});
    }
    std::ifstream in(end ? path : NetcdfWriter::part_path(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string to12 = write_run("a.nc", fuzzfix::kSeed, 12, false);
  put(dir + "/netcdf_resume/part-to-step12", to12);
  put(dir + "/netcdf_resume/part-to-step12-cut", to12.substr(0, to12.size() * 2 / 3));
  put(dir + "/netcdf_resume/part-to-step7", write_run("b.nc", fuzzfix::kSeed, 7, false));
  put(dir + "/netcdf_resume/part-of-seed6", write_run("c.nc", fuzzfix::kSeed + 1, 12, false));
  put(dir + "/netcdf_resume/finished-step12", write_run("d.nc", fuzzfix::kSeed, 12, true));
  std::filesystem::remove_all(work);
}

// The examples and the fixture's parameters in TOML, as `plasmosim convert`
// writes them.
void toml_files(const std::string& dir) {
  for (const char* name : {"small", "standard", "subculture"}) {
    const std::string par = std::string(PLASMOSIM_SOURCE_DIR) + "/examples/" + name + ".par";
    put(dir + "/toml/" + name + ".toml", write_toml(read_params_file(par, {}, false)));
  }
  put(dir + "/toml/fixture.toml", write_toml(fuzzfix::params()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"checkpoint", "resume_csv", "sweep_resume", "netcdf_resume", "toml"})
    std::filesystem::create_directories(dir + "/" + sub);
  checkpoints(dir);
  summaries(dir);
  netcdf_parts(dir);
  toml_files(dir);
  return 0;
}
