// Sweeps: the sweep file and its refusals, ranges, run ids, the runs against
// single runs of the real program, on one machine and under MPI, and a
// sweep started again after an interruption.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "model/errors.h"
#include "sweep/local.h"
#include "sweep/output.h"
#include "sweep/plan.h"
#include "sweep/run.h"
#include "sweep/slurm.h"
#include "tests/folder.h"
#include "tests/util.h"

using namespace plasmosim;
using namespace plasmosim::sweep;
using testutil::binary;
using testutil::lines_of;
using testutil::par_with;
using testutil::run_cmd;
using testutil::slurp;

namespace {

namespace fs = std::filesystem;

// A folder of one test (the tests run side by side).
class SweepDir : public testutil::FolderTest {
 protected:
  // The small example cut to 30 steps: the base of the sweeps below.
  std::string tiny_base() const { return put("tiny.par", par_with({{"Npas", "30"}})); }
};

// 2 parameters x 2 values x 2 seeds; mixing every 10 steps against every
// 20 changes the numbers, as does the initial infection.
constexpr const char* kSweep = R"(base = "tiny.par"
output = "out"
seeds = [0, 3]
[vary]
Pinf0 = [0.05, 0.1]
Kmix = { from = 10, to = 20, step = 10 }
)";

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// The summary as rows of fields, keyed by run id.
std::map<std::string, std::vector<std::string>> summary_rows(const std::string& path) {
  std::map<std::string, std::vector<std::string>> rows;
  const auto lines = lines_of(slurp(path));
  for (size_t k = 1; k < lines.size(); ++k) {
    auto f = csv_fields(lines[k]);
    rows[f[0]] = f;
  }
  return rows;
}

// Every file under a folder with its contents.
std::map<std::string, std::string> run_files(const std::string& runs_dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(runs_dir))
    if (e.path().extension() == ".csv") out[e.path().filename().string()] = slurp(e.path().string());
  return out;
}

}  // namespace

// ---- ranges ----

TEST(SweepRange, ValuesFromTheStartWithoutPiledUpRounding) {
  struct Case {
    double from, to, step;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Adding 0.1 ten times gives 0.9999999999999999 and would lose the end.
      {0, 1, 0.1, {"0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1"}},
      {0, 0.3, 0.1, {"0", "0.1", "0.2", "0.3"}},
      {0.05, 0.2, 0.05, {"0.05", "0.1", "0.15", "0.2"}},
      // The end is not hit: the last value before it.
      {0, 1, 0.3, {"0", "0.3", "0.6", "0.9"}},
      // The end within the tolerance counts as hit.
      {0, 0.2999999999999, 0.1, {"0", "0.1", "0.2", "0.3"}},
      // Downwards, and through zero without a "-0".
      {1, 0, -0.5, {"1", "0.5", "0"}},
      {-0.3, 0.1, 0.1, {"-0.3", "-0.2", "-0.1", "0", "0.1"}},
      {2.5, 2.5, 1, {"2.5"}},
      {1e-7, 3e-7, 1e-7, {"0.0000001", "0.0000002", "0.0000003"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(range_values(c.from, c.to, c.step), c.want) << c.from << " " << c.to << " " << c.step;
  EXPECT_EQ(range_values(int64_t{0}, int64_t{120}, int64_t{60}), (std::vector<std::string>{"0", "60", "120"}));
  EXPECT_EQ(range_values(int64_t{5}, int64_t{-5}, int64_t{-4}), (std::vector<std::string>{"5", "1", "-3"}));
}

TEST(SweepRange, RefusesZeroStepsEmptyAndHugeRanges) {
  EXPECT_THROW(range_values(0.0, 1.0, 0.0), InputError);
  EXPECT_THROW(range_values(1.0, 0.0, 0.1), InputError);
  EXPECT_THROW(range_values(0.0, 1.0, -0.1), InputError);
  EXPECT_THROW(range_values(0.0, 1.0, 1e-9), InputError);
  EXPECT_THROW(range_values(0.0, 1e308, 1e-308), InputError);
  EXPECT_THROW(range_values(0.0, std::numeric_limits<double>::infinity(), 1.0), InputError);
  EXPECT_THROW(range_values(int64_t{0}, int64_t{1}, int64_t{0}), InputError);
  EXPECT_THROW(range_values(int64_t{1}, int64_t{0}, int64_t{1}), InputError);
  EXPECT_THROW(range_values(INT64_MIN, INT64_MAX, int64_t{1}), InputError);
}

// ---- the sweep file ----

TEST_F(SweepDir, PlanIsTheCartesianProductWithStableIds) {
  tiny_base();
  const Plan p = read_plan(put("s.toml", kSweep));
  ASSERT_EQ(p.vary.size(), 2u);
  EXPECT_EQ(p.vary[0].name, "Pinf0");
  EXPECT_EQ(p.vary[1].name, "Kmix");
  EXPECT_EQ(p.vary[1].values, (std::vector<std::string>{"10", "20"}));
  EXPECT_EQ(p.base, dir + "tiny.par");
  EXPECT_EQ(p.output, dir + "out");
  ASSERT_EQ(p.runs.size(), 8u);
  // First parameter slowest, seeds fastest.
  const Overrides want0{{"Pinf0", "0.05"}, {"Kmix", "10"}}, want3{{"Pinf0", "0.05"}, {"Kmix", "20"}};
  EXPECT_EQ(p.runs[0].overrides, want0);
  EXPECT_EQ(p.runs[0].seed, 0u);
  EXPECT_EQ(p.runs[1].seed, 3u);
  EXPECT_EQ(p.runs[3].overrides, want3);
  EXPECT_EQ(p.runs[7].overrides, (Overrides{{"Pinf0", "0.1"}, {"Kmix", "20"}}));
  std::set<std::string> ids;
  for (const sweep::Run& r : p.runs) {
    EXPECT_EQ(r.id.size(), 16u);
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 8u);

  // The id follows the run, not how the file writes it: other order, the
  // values as quoted text or in another spelling, the reader's other name.
  const Plan q = read_plan(put("q.toml", R"(output = "elsewhere"
seeds = { from = 0, to = 3, step = 3 }
base = "tiny.par"
[vary]
Kmix = [10, 20.0]
"Pinf0" = ["0.050", 1e-1]
)"));
  std::set<std::string> qids;
  for (const sweep::Run& r : q.runs) qids.insert(r.id);
  EXPECT_EQ(qids, ids);

  // Fdil(2) is Fdil2 to the reader; and with no [vary] a sweep is replicates.
  const Plan f = read_plan(put("f.toml",
                               "base = \"tiny.par\"\noutput = \"o\"\nseeds = {from = 1, to = 4}\n"
                               "[vary]\n\"Fdil(2)\" = [0.5]\n"));
  EXPECT_EQ(f.vary[0].name, "Fdil2");
  EXPECT_EQ(f.runs.size(), 4u);
  EXPECT_EQ(f.runs[3].seed, 4u);
  const Plan r = read_plan(put("r.toml", "base = \"tiny.par\"\noutput = \"o\"\n"));
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].seed, 0u);
  EXPECT_TRUE(r.runs[0].overrides.empty());
}

TEST_F(SweepDir, RefusesABadSweepFileBeforeAnythingRuns) {
  tiny_base();
  struct Case {
    std::string toml, message;
  };
  const std::string head = "base = \"tiny.par\"\noutput = \"out\"\n";
  const Case cases[] = {
      {head + "[vary]\nPinfx = [0.1]\n", "s.toml:4: parameter Pinfx = 0.1: no parameter of that name in"},
      {head + "[vary]\nKmix = [10, \"ten\"]\n", "s.toml:4: parameter Kmix = ten: "},
      {head + "[vary]\nKmix = [10, 2.5]\n", "s.toml:4: parameter Kmix = 2.5: "},
      {head + "[vary]\nNgrid = [40, 50000]\n", "s.toml:4: parameter Ngrid = 50000: "},
      {head + "[vary]\nKmix = [true]\n", "s.toml:4: parameter Kmix: expected a number"},
      {head + "[vary]\nKmix = []\n", "s.toml:4: parameter Kmix: the list of values is empty"},
      {head + "[vary]\nKmix = [10, 10]\n", "s.toml:4: parameter Kmix: value 10 is listed twice"},
      {head + "[vary]\nKmix = { from = 20, to = 10, step = 5 }\n", "parameter Kmix: empty range"},
      {head + "[vary]\nKmix = { from = 0, to = 10, step = 0 }\n", "parameter Kmix: the step of a range must not be 0"},
      // An integer past 2^53 beside a real: its nearest double (the TOML
      // library's conversion gave nothing, and the program ended abruptly).
      {head + "[vary]\nPinf0 = { from = 9007199254740993, to = 1.5, step = 1.0 }\n",
       "parameter Pinf0: empty range: from 9007199254740992 to 1.5"},
      {head + "[vary]\nKmix = { from = 0, to = 10 }\n", "parameter Kmix: a range needs from, to and step"},
      {head + "[vary]\nKmix = { from = 0, to = 10, stop = 1 }\n", "unknown key \"stop\" in a range"},
      {head + "[vary]\nPinf0 = [0.1]\n\"Pinf0 \" = [0.2]\n", "parameter Pinf0  is varied twice (also on line 4)"},
      // Fine alone, not together: the uptake radius must stay inside the halo.
      {head + "[vary]\nNhalo = [3, 2]\nNrad = [1, 2]\n", "the run with Nhalo = 2, Nrad = 2 cannot start"},
      {head + "seeds = [0, -1]\n", "s.toml:3: seeds: a seed is a whole number from 0 up"},
      {head + "seeds = [1, 1]\n", "seeds: seed 1 is listed twice"},
      {head + "seeds = []\n", "seeds: the list is empty"},
      {head + "seed = [1]\n", "s.toml:3: unknown key \"seed\""},
      {head + "[slurm]\npartition = \"short\"\nacount = \"lab\"\n",
       "s.toml:5: slurm: unknown key \"acount\" (known: tasks,"},
      {head + "[slurm]\ntasks = 0\n", "s.toml:4: slurm: tasks must be 1 or more"},
      {head + "[slurm]\ncpus-per-task = \"4\"\n", "s.toml:4: slurm: cpus-per-task: expected a whole number"},
      {head + "[slurm]\nqos = true\n", "s.toml:4: slurm: qos: expected a value in quotes"},
      {head + "[slurm]\ncomment = \"two\\nlines\"\n", "s.toml:4: slurm: comment: the value must be one line"},
      {head + "slurm = 4\n", "s.toml:3: slurm: expected a table"},
      // setup: a list of one-line commands, each refusal at its element's line.
      {head + "[slurm]\nsetup = \"module load netcdf\"\n",
       "s.toml:4: slurm: setup: expected a list of commands in quotes, each one line of the script, e.g. setup = "
       "[\"module load netcdf\", \"source ~/venv/bin/activate\"], found text (put it in [ ])"},
      {head + "[slurm]\nsetup = 1\n", "s.toml:4: slurm: setup: expected a list of commands in quotes"},
      {head + "[slurm]\nsetup = { module = \"load\" }\n", "s.toml:4: slurm: setup: expected a list of commands"},
      {head + "[slurm]\nsetup = [\n  \"module load netcdf\",\n  4,\n]\n",
       "s.toml:6: slurm: setup: element 2: expected a command in quotes, found a number"},
      {head + "[slurm]\nsetup = [[\"module load netcdf\"]]\n",
       "s.toml:4: slurm: setup: element 1: expected a "
       "command in quotes, found a list"},
      {head + "[slurm]\nsetup = [\n  \"module load netcdf\",\n  \"module load hdf5\\nmodule load zlib\",\n]\n",
       "s.toml:6: slurm: setup: element 2: holds a line break; each element is written as one line of the script"},
      {head + "[slurm]\nsetup = [\"module load netcdf\\r\"]\n",
       "s.toml:4: slurm: setup: element 1: holds a line break"},
      {head + "[slurm]\nsetup = [\"module load\\u0000netcdf\"]\n",
       "s.toml:4: slurm: setup: element 1: holds a NUL character"},
      {head + "[slurm]\nsetup = [\"  #SBATCH --gres=gpu:1\"]\n",
       "s.toml:4: slurm: setup: element 1: an #SBATCH line among the setup lines would be ignored"},
      {head + "[slurm]\nsetup = [\"a\"]\nsetups = [\"b\"]\n", "s.toml:5: slurm: unknown key \"setups\""},
      {"output = \"out\"\n", "missing base"},
      {"base = \"tiny.par\"\n", "missing output"},
      {"base = \"missing.par\"\noutput = \"out\"\n",
       "s.toml:1: base: " + dir + "missing.par: cannot open the parameter file"},
      {"base = \"s.toml\"\noutput = \"out\"\n", "base: the parameter file cannot be used"},
      {"base = \"tiny.par\\u0000.toml\"\noutput = \"out\"\n",
       "s.toml:1: base: a file name cannot hold a NUL character"},
      {"base = \"tiny.par\"\noutput = \"out\\u0000x\"\n", "s.toml:2: output: a file name cannot hold a NUL"},
      {head + "[vary\n", "s.toml:3: not a valid sweep file"},
  };
  for (const Case& c : cases) {
    const std::string path = put("s.toml", c.toml);
    try {
      read_plan(path);
      ADD_FAILURE() << "accepted:\n" << c.toml;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nwanted: " << c.message;
    }
  }

  // The program: exit status 2, the message, and no output folder.
  const std::string path = put("s.toml", head + "[vary]\nKmix = [10]\nPinfx = [0.1, 0.2]\n");
  const auto r = run_cmd(binary() + " sweep " + sh_quote(path));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("plasmosim: " + path + ":5: parameter Pinfx = 0.1: no parameter of that name"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir + "out"));
  const auto missing = run_cmd(binary() + " sweep " + sh_quote(dir + "none.toml"));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.out.find("none.toml: cannot open the sweep file"), std::string::npos) << missing.out;
}

// ---- runs ----

TEST_F(SweepDir, EveryRunIsTheSingleRunByteForByte) {
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  const auto r = run_cmd(binary() + " sweep --jobs 2 " + sh_quote(sweep));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("sweep: 8 of 8 runs complete (8 made now, 0 from before)"), std::string::npos) << r.out;

  const Plan p = read_plan(sweep);
  const auto rows = summary_rows(dir + "out/runs.csv");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(lines_of(slurp(dir + "out/runs.csv"))[0],
            "run_id,Pinf0,Kmix,seed,end_reason,end_step,Npt,Ninft,Nfreep,peak_Iperci,peak_step,wall_seconds");
  std::set<std::string> distinct;
  for (const sweep::Run& run : p.runs) {
    std::string cmd = binary() + " --headless --quiet";
    for (const auto& [n, v] : run.overrides) cmd += " --set " + n + "=" + v;
    const std::string single = dir + "single.csv";
    cmd += " --seed " + std::to_string(run.seed) + " --csv " + sh_quote(single) + " " + sh_quote(dir + "tiny.par");
    const auto s = run_cmd(cmd);
    ASSERT_EQ(s.status, 0) << s.out;
    const std::string csv = slurp(dir + "out/runs/" + run.id + ".csv");
    EXPECT_EQ(csv, slurp(single)) << "run " << run.index;
    distinct.insert(csv);

    // The summary row against the CSV: the varied values, the end and the
    // peak parasitaemia (the first step that reached it).
    const auto& f = rows.at(run.id);
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[1], run.overrides[0].second);
    EXPECT_EQ(f[2], run.overrides[1].second);
    EXPECT_EQ(f[3], std::to_string(run.seed));
    EXPECT_EQ(f[4], "completed");
    EXPECT_EQ(f[5], "30");
    const auto lines = lines_of(csv);
    ASSERT_EQ(lines.size(), 32u);
    const auto last = csv_fields(lines.back());
    EXPECT_EQ(f[6], last[2]);
    EXPECT_EQ(f[7], last[3]);
    EXPECT_EQ(f[8], last[4]);
    int peak = -1, peak_step = -1;
    for (size_t k = 1; k < lines.size(); ++k) {
      const auto c = csv_fields(lines[k]);
      if (std::stoi(c[5]) > peak) peak = std::stoi(c[5]), peak_step = std::stoi(c[0]);
    }
    EXPECT_EQ(f[9], std::to_string(peak));
    EXPECT_EQ(f[10], std::to_string(peak_step));

    // The manifest names the single run that repeats it.
    const std::string manifest = slurp(dir + "out/runs/" + run.id + ".csv.manifest.json");
    EXPECT_NE(manifest.find("\"end_reason\": \"completed\""), std::string::npos);
    EXPECT_NE(manifest.find("\"seed\": " + std::to_string(run.seed)), std::string::npos);
  }
  // Each parameter and the seed change the numbers, so a run made with the
  // wrong values would show.
  EXPECT_EQ(distinct.size(), 8u);
}

TEST_F(SweepDir, UnderMpiTheSameRunsAndOneSummary) {
  if (std::string(PLASMOSIM_MPI_BINARY).empty()) GTEST_SKIP() << "plasmosim-mpi is not built (no MPI found)";
  if (run_cmd("command -v mpirun").status != 0) GTEST_SKIP() << "mpirun is not available";
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  const auto local = run_cmd(binary() + " sweep --quiet --jobs 1 " + sh_quote(sweep));
  ASSERT_EQ(local.status, 0) << local.out;
  fs::rename(dir + "out", dir + "local");

  // Open MPI's plugins leave their allocations behind at exit, reported from
  // modules already unloaded that no suppression can name: in a sanitizer
  // build the ranks do not look for leaks (the runs' own code is checked by
  // the sweeps on one machine).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string env = "ASAN_OPTIONS=" + sh_quote(std::string(asan ? asan : "") + ":detect_leaks=0") + " ";
  const auto m = run_cmd(env + "mpirun -n 3 --oversubscribe --allow-run-as-root " + std::string(PLASMOSIM_MPI_BINARY) +
                         " sweep " + sh_quote(sweep));
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_NE(m.out.find("sweep: 8 of 8 runs complete (8 made now, 0 from before)"), std::string::npos) << m.out;
  EXPECT_EQ(run_files(dir + "out/runs"), run_files(dir + "local/runs"));
  // One summary, row for row the same but for the wall time.
  auto cut = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text)) out.push_back(l.substr(0, l.rfind(',')));
    return out;
  };
  EXPECT_EQ(cut(slurp(dir + "out/runs.csv")), cut(slurp(dir + "local/runs.csv")));
  EXPECT_EQ(lines_of(slurp(dir + "out/runs.csv")).size(), 9u);
}

TEST_F(SweepDir, StartedAgainOnlyTheMissingRunsAreMade) {
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  const std::string cmd = binary() + " sweep --jobs 2 " + sh_quote(sweep);
  ASSERT_EQ(run_cmd(cmd).status, 0);
  const Plan p = read_plan(sweep);
  const auto before = run_files(dir + "out/runs");
  auto mtime = [&](const sweep::Run& r) {
    struct stat sb {};
    stat((dir + "out/runs/" + r.id + ".csv").c_str(), &sb);
    return std::pair(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
  };
  std::vector<std::pair<long, long>> times;
  for (const sweep::Run& r : p.runs) times.push_back(mtime(r));

  // One run's CSV gone, another's summary row gone, a third left half
  // written by an interruption: those three are made again, no other.
  fs::remove(dir + "out/runs/" + p.runs[2].id + ".csv");
  {
    std::string kept;
    for (const auto& l : lines_of(slurp(dir + "out/runs.csv")))
      if (l.rfind(p.runs[5].id, 0) != 0) kept += l + "\n";
    put("out/runs.csv", kept);
  }
  put("out/runs/" + p.runs[7].id + ".csv.part", "step,hours\n0,0.0\n");
  fs::remove(dir + "out/runs/" + p.runs[7].id + ".csv");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto again = run_cmd(cmd);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("sweep: 8 of 8 runs complete (3 made now, 5 from before)"), std::string::npos) << again.out;
  for (const sweep::Run& r : p.runs) {
    const bool redone = r.index == 2 || r.index == 5 || r.index == 7;
    EXPECT_EQ(mtime(r) != times[r.index], redone) << "run " << r.index;
  }
  EXPECT_EQ(run_files(dir + "out/runs"), before);
  EXPECT_EQ(summary_rows(dir + "out/runs.csv").size(), 8u);

  // Complete: nothing to make.
  const auto third = run_cmd(cmd);
  EXPECT_NE(third.out.find("(0 made now, 8 from before)"), std::string::npos) << third.out;

  // A wider sweep over the same folder makes only its new runs.
  put("s.toml", R"(base = "tiny.par"
output = "out"
seeds = [0, 3, 4]
[vary]
Pinf0 = [0.05, 0.1]
Kmix = { from = 10, to = 20, step = 10 }
)");
  const auto wider = run_cmd(cmd);
  EXPECT_NE(wider.out.find("sweep: 12 of 12 runs complete (4 made now, 8 from before)"), std::string::npos)
      << wider.out;
}

TEST_F(SweepDir, DamagedSummaryRowsAreMadeAgain) {
  // Rows whose values do not read back as a run's result are left out, and
  // the summary written back reads back to itself.
  tiny_base();
  const Plan p = read_plan(put("s.toml", kSweep));
  fs::create_directories(dir + "out/runs");
  for (const sweep::Run& r : p.runs) put("out/runs/" + r.id + ".csv", "step\n");
  constexpr const char* kTails[] = {
      "completed,30,1,0,0,0,0,0.125",          // whole: taken
      "completed,30,1,0,0,0,0,0.12e85",        // wall time beyond any run
      "completed,30,1,0,0,0,0,nan",            //
      "completed,30,1,0,0,0,0,-1",             //
      "completed,2147483648,1,0,0,0,0,0.125",  // end step beyond 32 bits
      "finished,30,1,0,0,0,0,0.125",           // no such end
      "completed,30,1,0,0,0,0.125",            // a field short
      "completed,30,1,0,0,0,0,",               // cut
  };
  std::string text = summary_header(p) + "\n";
  for (size_t k = 0; k < std::size(kTails); ++k) {
    const sweep::Run& r = p.runs[k];
    text += r.id + "," + r.overrides[0].second + "," + r.overrides[1].second + "," + std::to_string(r.seed) + "," +
            kTails[k] + "\n";
  }
  put("out/runs.csv", text);
  std::string written;
  {
    Output out(p);
    EXPECT_EQ(out.pending(), (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7}));
    written = slurp(dir + "out/runs.csv");
  }
  EXPECT_EQ(lines_of(written).size(), 2u) << written;
  {
    Output again(p);
    EXPECT_EQ(again.complete(), 1u);
  }
  EXPECT_EQ(slurp(dir + "out/runs.csv"), written);
}

TEST_F(SweepDir, InterruptedSweepKeepsItsFinishedRunsAndResumes) {
  // Runs long enough for the signal to arrive while the sweep is under way.
  put("tiny.par", par_with({{"Npas", "400"}}));
  const std::string sweep = put("s.toml", R"(base = "tiny.par"
output = "out"
seeds = { from = 0, to = 9 }
)");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string b = binary();
    execl(b.c_str(), b.c_str(), "sweep", "--quiet", "--jobs", "1", sweep.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // After the first run's row, interrupt.
  for (int k = 0; k < 3000 && summary_rows(dir + "out/runs.csv").empty(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT);
  const size_t done = summary_rows(dir + "out/runs.csv").size();
  ASSERT_GE(done, 1u);
  ASSERT_LT(done, 10u);
  // Every recorded run has its whole CSV; the one cut short has none.
  size_t csvs = 0;
  for (const auto& [name, text] : run_files(dir + "out/runs")) {
    ++csvs;
    EXPECT_EQ(lines_of(text).size(), 402u) << name;
  }
  EXPECT_EQ(csvs, done);

  const auto again = run_cmd(binary() + " sweep --jobs 2 " + sh_quote(sweep));
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("(" + std::to_string(10 - done) + " made now, " + std::to_string(done) + " from before)"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(summary_rows(dir + "out/runs.csv").size(), 10u);
}

TEST_F(SweepDir, OneSweepAtATimeInAFolder) {
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  const Plan p = read_plan(sweep);
  Output held(p);
  const auto r = run_cmd(binary() + " sweep " + sh_quote(sweep));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("another sweep is writing to this folder"), std::string::npos) << r.out;
}

TEST_F(SweepDir, ProgressOnATerminalOnly) {
  EXPECT_EQ(progress_text(3, 8, 2, 10.0, 42.5), "runs 3/8  running 2  elapsed 0:00:10  left 0:00:43");
  EXPECT_EQ(progress_text(0, 8, 0, 0.0, -1.0), "runs 0/8  elapsed 0:00:00");

  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  // On a terminal: the line, ending at all runs done, wiped before the
  // closing line.
  int master = -1;
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 24;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string b = binary();
    execl(b.c_str(), b.c_str(), "sweep", "--jobs", "2", sweep.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("\rruns 8/8  elapsed "), std::string::npos) << out;
  EXPECT_NE(out.find(" \rsweep: 8 of 8 runs complete"), std::string::npos) << out;

  // Not on a terminal: only the closing line.
  fs::remove_all(dir + "out");
  const auto piped = run_cmd(binary() + " sweep --jobs 2 " + sh_quote(sweep));
  EXPECT_EQ(piped.out.find("elapsed"), std::string::npos) << piped.out;
  EXPECT_EQ(lines_of(piped.out).size(), 1u) << piped.out;
}

// ---- shards, Slurm job arrays, status ----

TEST(SweepShard, ParsedAndRefused) {
  const Shard s = parse_shard("2/5");
  EXPECT_EQ(s.index, 2u);
  EXPECT_EQ(s.count, 5u);
  EXPECT_TRUE(s.has(7));
  EXPECT_FALSE(s.has(8));
  EXPECT_EQ(parse_shard("0/1").count, 1u);
  const std::pair<const char*, const char*> bad[] = {
      {"3/3", "--shard 3/3: I must be from 0 to N-1 (0 to 2)"},
      {"0/0", "--shard 0/0: N must be 1 or more"},
      {"-1/3", "expected I/N"},
      {"1", "expected I/N"},
      {"1/2/3", "expected I/N"},
      {"a/b", "expected I/N"},
      {"/3", "expected I/N"},
  };
  for (const auto& [text, message] : bad) {
    try {
      parse_shard(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(array_spec({0, 1, 2, 4, 6, 7}, 0), "0-2,4,6-7");
  EXPECT_EQ(array_spec({5}, 2), "5%2");
}

TEST_F(SweepDir, ShardsSideBySideMakeEveryRunOnceIntoOneFolder) {
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  ASSERT_EQ(run_cmd(binary() + " sweep --quiet --jobs 2 " + sh_quote(sweep)).status, 0);
  fs::rename(dir + "out", dir + "plain");

  // The three shards at once, and shard 1 twice (a task submitted again
  // while the first is still under way).
  std::string cmd;
  for (const char* sh : {"0/3", "1/3", "2/3", "1/3"})
    cmd += binary() + " sweep --quiet --jobs 1 --shard " + sh + " " + sh_quote(sweep) + " & ";
  EXPECT_EQ(run_cmd("(" + cmd + "wait)").status, 0);
  EXPECT_EQ(run_files(dir + "out/runs"), run_files(dir + "plain/runs"));
  const auto rows = summary_rows(dir + "out/runs.csv");
  EXPECT_EQ(rows.size(), 8u) << slurp(dir + "out/runs.csv");
  EXPECT_EQ(lines_of(slurp(dir + "out/runs.csv")).size(), 9u) << slurp(dir + "out/runs.csv");
  size_t parts = 0;
  for (const auto& e : fs::directory_iterator(dir + "out/parts")) parts += e.path().extension() == ".csv";
  EXPECT_EQ(parts, 4u);
  for (const auto& e : fs::directory_iterator(dir + "out/runs"))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();

  // The shards leave the statistics to --merge, which folds the parts into
  // runs.csv and removes them; the next sweep finds every run complete.
  EXPECT_FALSE(fs::exists(dir + "out/stats.csv"));
  const auto merged = run_cmd(binary() + " sweep --merge " + sh_quote(sweep));
  EXPECT_EQ(merged.status, 0) << merged.out;
  EXPECT_NE(merged.out.find("sweep: 8 of 8 runs complete"), std::string::npos) << merged.out;
  EXPECT_FALSE(fs::exists(dir + "out/parts"));
  EXPECT_EQ(slurp(dir + "out/stats.csv"), slurp(dir + "plain/stats.csv"));
  EXPECT_EQ(summary_rows(dir + "out/runs.csv"), rows);
  const auto plain = run_cmd(binary() + " sweep --jobs 2 " + sh_quote(sweep));
  EXPECT_NE(plain.out.find("8 of 8 runs complete (0 made now, 8 from before)"), std::string::npos) << plain.out;
}

TEST_F(SweepDir, StatusNamesTheShardsWithRunsMissing) {
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  const Plan p = read_plan(sweep);
  for (const char* sh : {"0/3", "2/3"}) {
    const auto r = run_cmd(binary() + " sweep --jobs 2 --shard " + sh + " " + sh_quote(sweep));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("sweep shard ") + sh + ": "), std::string::npos) << r.out;
  }
  // Shard 1 of 3 (runs 2, 5, 8 counting from 1): one run complete, one
  // cut short while under way, one never started.
  ASSERT_EQ(run_cmd(binary() + " sweep --quiet --jobs 1 " + sh_quote(sweep) + " --shard 1/3").status, 0);
  const std::string csv = slurp(dir + "out/runs/" + p.runs[4].id + ".csv");
  fs::remove(dir + "out/runs/" + p.runs[4].id + ".csv");
  fs::remove(dir + "out/runs/" + p.runs[7].id + ".csv");
  put("out/runs/" + p.runs[7].id + ".csv.part-elsewhere-1-1", "step\n");
  // A part being rewritten elsewhere is not one more attempt.
  put("out/parts/shard-1-of-3.elsewhere-1-1.csv.part-elsewhere-1-2", "step\n");
  const auto st = run_cmd(binary() + " sweep " + sh_quote(sweep) + " --status");
  EXPECT_EQ(st.status, 1) << st.out;
  EXPECT_NE(st.out.find("8 runs: 6 done, 2 missing (1 under way or cut short)"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("shards of 3: 1 with runs missing\n  task 1: 2 of 3 runs missing, started 1 time, never "
                        "finished: run 5 (" +
                        p.runs[4].id + ") run 8 (" + p.runs[7].id + ")"),
            std::string::npos)
      << st.out;
  // The summary is rebuilt: the runs without their CSV have no row.
  EXPECT_EQ(summary_rows(dir + "out/runs.csv").size(), 6u);
  // Split another way.
  const auto st4 = run_cmd(binary() + " sweep " + sh_quote(sweep) + " --status --tasks 4");
  EXPECT_NE(st4.out.find("shards of 4: 2 with runs missing\n  task 0: 1 of 2 runs missing, never started: run 5 (" +
                         p.runs[4].id + ")\n  task 3: 1 of 2 runs missing, never started: run 8"),
            std::string::npos)
      << st4.out;

  // The missing shard run again: complete.
  fs::remove(dir + "out/runs/" + p.runs[7].id + ".csv.part-elsewhere-1-1");
  ASSERT_EQ(run_cmd(binary() + " sweep --quiet " + sh_quote(sweep) + " --shard 1/3").status, 0);
  EXPECT_EQ(slurp(dir + "out/runs/" + p.runs[4].id + ".csv"), csv);
  const auto done = run_cmd(binary() + " sweep " + sh_quote(sweep) + " --status");
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_NE(done.out.find("8 runs: 8 done, 0 missing"), std::string::npos) << done.out;
  const auto lost = run_cmd("{ " + binary() + " sweep " + sh_quote(sweep) + " --status > /dev/full; }");
  EXPECT_EQ(lost.status, 3) << "a status that cannot be shown: " << lost.out;
  EXPECT_EQ(summary_rows(dir + "out/runs.csv").size(), 8u);

  // Options that belong elsewhere.
  const std::pair<std::string, std::string> bad[] = {
      {" --shard 3/3", "--shard 3/3: I must be from 0 to N-1 (0 to 2)"},
      {" --shard 0/0", "N must be 1 or more"},
      {" --partition short", "--partition is an option of --slurm"},
      {" --tasks 3", "--tasks is an option of --slurm"},
      {" --status --shard 1/3", "--shard excludes --status"},
  };
  for (const auto& [args, message] : bad) {
    const auto r = run_cmd(binary() + " sweep " + sh_quote(sweep) + args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  }
}

TEST_F(SweepDir, SlurmScriptAndSubmissionOfTheMissingTasks) {
  tiny_base();
  const std::string sweep = put("s.toml", std::string(kSweep) + R"([slurm]
partition = "long"
account = "lab42"
comment = "two words"
cpus-per-task = 2
)");
  // The script: command line over the table, then the table's other lines,
  // the program and the sweep file by their absolute paths.
  const auto w = run_cmd("cd " + sh_quote(dir) + " && " + binary() +
                         " sweep s.toml --slurm --tasks 3 --partition short --time 1:00:00 --mem 2G --array-max 2");
  ASSERT_EQ(w.status, 0) << w.out;
  const std::string script = slurp(dir + "out/slurm/sweep.sbatch");
  const std::string program = fs::canonical(binary()).string();
  for (const std::string& line : std::vector<std::string>{
           "#SBATCH --array=0-2%2\n", "#SBATCH --cpus-per-task=2\n",
           "#SBATCH --output=" + dir + "out/slurm/task-%A_%a.out\n", "#SBATCH --partition=short\n",
           "#SBATCH --time=1:00:00\n", "#SBATCH --mem=2G\n", "#SBATCH --account=lab42\n",
           "#SBATCH --comment=\"two words\"\n",
           "exec '" + program + "' sweep --jobs 2 --shard \"$SLURM_ARRAY_TASK_ID/3\" '" + dir + "s.toml'\n"})
    EXPECT_NE(script.find(line), std::string::npos) << line << "\nin:\n" << script;
  EXPECT_EQ(script.find("long"), std::string::npos) << script;
  EXPECT_EQ(fs::status(dir + "out/slurm/sweep.sbatch").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Without --tasks: the N of the script already written; more tasks than
  // runs are cut to the runs; a fresh folder: one task per 2 runs.
  ASSERT_EQ(run_cmd(binary() + " sweep " + sh_quote(sweep) + " --slurm").status, 0);
  EXPECT_NE(slurp(dir + "out/slurm/sweep.sbatch").find("--array=0-2\n"), std::string::npos);
  ASSERT_EQ(run_cmd(binary() + " sweep " + sh_quote(sweep) + " --slurm --tasks 50").status, 0);
  EXPECT_NE(slurp(dir + "out/slurm/sweep.sbatch").find("--array=0-7\n"), std::string::npos);
  fs::remove_all(dir + "out/slurm");
  ASSERT_EQ(run_cmd(binary() + " sweep " + sh_quote(sweep) + " --slurm").status, 0);
  EXPECT_NE(slurp(dir + "out/slurm/sweep.sbatch").find("--array=0-3\n"), std::string::npos);

  // --submit without sbatch on the PATH.
  const std::string nopath = "PATH=" + sh_quote(dir + "nowhere") + " ";
  const auto none = run_cmd(nopath + binary() + " sweep " + sh_quote(sweep) + " --slurm --submit");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.out.find("--submit: sbatch is not on the PATH"), std::string::npos) << none.out;

  // A stand-in sbatch that notes its arguments: after shards 0 and 2 of 4
  // are made, only tasks 1 and 3 are submitted.
  fs::create_directories(dir + "bin");
  put("bin/sbatch",
      "#!/bin/sh\necho \"$@\" >> " + sh_quote(dir + "sbatch.args") + "\necho 'sbatch: note' >&2\necho '4242;plasmo'\n");
  fs::permissions(dir + "bin/sbatch", fs::perms::owner_all);
  const std::string path = "PATH=" + sh_quote(dir + "bin") + ":\"$PATH\" ";
  for (const char* sh : {"0/4", "2/4"})
    ASSERT_EQ(run_cmd(binary() + " sweep --quiet " + sh_quote(sweep) + " --shard " + sh).status, 0);
  const auto sub = run_cmd("{ " + path + binary() + " sweep " + sh_quote(sweep) + " --slurm --submit --array-max 1 2>" +
                           sh_quote(dir + "err") + "; }");
  EXPECT_EQ(sub.status, 0) << sub.out << slurp(dir + "err");
  EXPECT_EQ(sub.out, "4242\n");
  EXPECT_EQ(slurp(dir + "sbatch.args"), "--parsable --array=1,3%1 " + dir + "out/slurm/sweep.sbatch\n");
  EXPECT_NE(slurp(dir + "err").find("submitted job 4242: tasks 1,3%1 of 4, for 4 missing runs"), std::string::npos)
      << slurp(dir + "err");
  EXPECT_EQ(slurp(dir + "err").find("warning") == std::string::npos, dir.rfind("/tmp/", 0) != 0) << slurp(dir + "err");

  // sbatch refusing the job: its words, status 4.
  put("bin/sbatch", "#!/bin/sh\necho 'sbatch: error: invalid partition specified: short' >&2\nexit 1\n");
  const auto refused = run_cmd(path + binary() + " sweep " + sh_quote(sweep) + " --submit");
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_NE(refused.out.find("sbatch refused the job: sbatch: error: invalid partition specified: short"),
            std::string::npos)
      << refused.out;

  // Complete: nothing to submit.
  ASSERT_EQ(run_cmd(binary() + " sweep --quiet " + sh_quote(sweep)).status, 0);
  const auto nothing = run_cmd(path + binary() + " sweep " + sh_quote(sweep) + " --submit");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_NE(nothing.out.find("all 8 runs are complete; nothing to submit"), std::string::npos) << nothing.out;
}

TEST_F(SweepDir, SlurmSetupLinesRunInOrderBeforeTheProgram) {
  tiny_base();
  const std::string setup = R"([slurm]
partition = "short"
setup = ["echo one >> trace", 'export STEP=two',
  "echo \"$STEP\" >> trace"]
account = "lab42"
)";
  const std::string sweep = put("s.toml", std::string(kSweep) + setup);
  ASSERT_EQ(run_cmd(binary() + " sweep " + sh_quote(sweep) + " --slurm --tasks 4").status, 0);
  const std::string script = slurp(dir + "out/slurm/sweep.sbatch");
  // After every #SBATCH line (sbatch reads none past the first command),
  // in the file's order, before the program; never as an option.
  const size_t last_option = script.rfind("#SBATCH");
  size_t at = last_option;
  for (const char* line :
       {"\nset -e\n", "\necho one >> trace\n", "\nexport STEP=two\n", "\necho \"$STEP\" >> trace\n", "\nexec '"}) {
    const size_t next = script.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\nin order in:\n" << script;
    at = next;
  }
  EXPECT_NE(script.find("#SBATCH --account=lab42\n"), std::string::npos) << script;
  EXPECT_EQ(script.find("setup"), script.find("setup of the sweep file's [slurm] table")) << script;

  // The script as an array task runs it: the setup, then shard 1 of 4.
  const std::string task = "cd " + sh_quote(dir) + " && SLURM_ARRAY_TASK_ID=1 bash out/slurm/sweep.sbatch";
  const auto ran = run_cmd(task);
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(slurp(dir + "trace"), "one\ntwo\n");
  const Plan plan = read_plan(sweep);
  for (const sweep::Run& r : plan.runs)
    EXPECT_EQ(fs::exists(dir + "out/runs/" + r.id + ".csv"), r.index % 4 == 1) << r.index;

  // A failing setup line ends the task with its status, the program unrun.
  fs::remove_all(dir + "out");
  fs::remove(dir + "trace");
  put("s.toml",
      std::string(kSweep) + "[slurm]\nsetup = [\"echo one >> trace\", \"sh -c 'exit 3'\", \"echo two >> trace\"]\n");
  ASSERT_EQ(run_cmd(binary() + " sweep " + sh_quote(sweep) + " --slurm").status, 0);
  const auto failed = run_cmd(task);
  EXPECT_EQ(failed.status, 3) << failed.out;
  EXPECT_NE(failed.out.find(
                "plasmosim: a setup line failed (status 3), the task ends without making its runs: sh -c 'exit 3'"),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(slurp(dir + "trace"), "one\n");
  EXPECT_FALSE(fs::exists(dir + "out/runs"));

  // A program the node does not have: named, status 127, no setup needed.
  put("s.toml", kSweep);
  const std::string gone = dir + "gone/bin/plasmosim";
  write_slurm_script(slurm_script(read_plan(sweep), SlurmJob{}, gone));
  const auto missing =
      run_cmd("cd " + sh_quote(dir) + " && SLURMD_NODENAME=node7 SLURM_ARRAY_TASK_ID=0 bash out/slurm/sweep.sbatch");
  EXPECT_EQ(missing.status, 127) << missing.out;
  EXPECT_NE(missing.out.find("plasmosim: " + gone +
                             ": no such program on node node7; the script runs the program "
                             "that wrote it by this path"),
            std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("exec"), std::string::npos) << missing.out;
}

TEST_F(SweepDir, SlurmScriptNamesTheProgramThatRanFromWhereverItIsInstalled) {
  tiny_base();
  const std::string sweep = put("s.toml", kSweep);
  // As pip puts it into a virtual environment's bin folder, run by its name
  // from the PATH once the environment is active: that copy, not the build.
  fs::create_directories(dir + "venv/bin");
  fs::copy_file(binary(), dir + "venv/bin/plasmosim");
  const auto w = run_cmd("cd / && PATH=" + sh_quote(dir + "venv/bin") + ":\"$PATH\" plasmosim sweep " +
                         sh_quote(sweep) + " --slurm");
  ASSERT_EQ(w.status, 0) << w.out;
  EXPECT_NE(slurp(dir + "out/slurm/sweep.sbatch").find("\nexec '" + dir + "venv/bin/plasmosim' sweep "),
            std::string::npos)
      << slurp(dir + "out/slurm/sweep.sbatch");

  // Without /proc: a bare name is the one on the PATH, not one in the
  // working folder; a path is made absolute.
  const std::string no_link = dir + "no-such-link";
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  setenv("PATH", (dir + "venv/bin").c_str(), 1);
  const std::string found = own_program("plasmosim", no_link);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, dir + "venv/bin/plasmosim");
  EXPECT_EQ(own_program("/opt/x/../bin/plasmosim", no_link), "/opt/bin/plasmosim");
  EXPECT_EQ(own_program("", "/proc/self/exe"), fs::read_symlink("/proc/self/exe").string());
}

TEST(SweepResult, TravelsAsTextAndBack) {
  Result r;
  r.kind = EndKind::Stopped;
  r.end_step = 17;
  r.Npt = 1598;
  r.Ninft = -1;
  r.Nfreep = 2147483647;
  r.peak_Iperci = 420;
  r.peak_step = 3;
  r.wall_seconds = 0.1234567890123;
  r.start_time = "2026-01-31T12:00:00Z";
  r.end_time = "2026-01-31T12:00:01Z";
  r.reason = "a reason\nover two lines, with a comma";
  const Result b = decode_result(encode_result(r));
  EXPECT_EQ(b.kind, r.kind);
  EXPECT_EQ(std::tie(b.end_step, b.Npt, b.Ninft, b.Nfreep, b.peak_Iperci, b.peak_step),
            std::tie(r.end_step, r.Npt, r.Ninft, r.Nfreep, r.peak_Iperci, r.peak_step));
  EXPECT_EQ(b.wall_seconds, r.wall_seconds);
  EXPECT_EQ(b.start_time, r.start_time);
  EXPECT_EQ(b.end_time, r.end_time);
  EXPECT_EQ(b.reason, r.reason);
  const std::string enc = encode_result(r);
  EXPECT_THROW(decode_result(enc.substr(0, enc.size() - 1)), InputError);
  EXPECT_THROW(decode_result("9\n" + enc.substr(enc.find('\n') + 1)), InputError);
  EXPECT_THROW(decode_result(""), InputError);

  EXPECT_EQ(csv_fields("a,\"b,c\",\"d\"\"e\",,f"), (std::vector<std::string>{"a", "b,c", "d\"e", "", "f"}));
}

// The pool alone, with runs that only say how they ended: every run made
// once, the stopped ones counted, the last progress call seeing them all;
// the first error gives the rest up and comes out; a cancelled pool starts
// none.
TEST(SweepPool, MakesEveryRunOnceAndPassesTheFirstErrorOn) {
  constexpr size_t kRuns = 40;
  std::vector<std::atomic<int>> made(kRuns);
  size_t last_ended = 0;
  PoolOptions opt;
  opt.jobs = 4;
  opt.progress = [&](size_t ended, size_t, double) { last_ended = ended; };
  auto end_as = [](EndKind k) {
    Result r;
    r.kind = k;
    return r;
  };
  const PoolOutcome oc = run_pool(kRuns, opt, [&](size_t k, Observer&, const std::atomic<bool>&) {
    ++made[k];
    return end_as(k % 5 == 0 ? EndKind::Stopped : EndKind::Completed);
  });
  for (size_t k = 0; k < kRuns; ++k) EXPECT_EQ(made[k].load(), 1) << "run " << k;
  EXPECT_EQ(oc.made, kRuns);
  EXPECT_EQ(oc.stopped, kRuns / 5);
  EXPECT_FALSE(oc.interrupted);
  EXPECT_EQ(last_ended, kRuns);

  std::atomic<size_t> started{0};
  EXPECT_THROW(run_pool(kRuns, opt,
                        [&](size_t k, Observer&, const std::atomic<bool>&) {
                          ++started;
                          if (k == 3) throw OutputError("run 3 cannot be written");
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          return end_as(EndKind::Completed);
                        }),
               OutputError);
  EXPECT_LT(started.load(), kRuns);

  std::atomic<bool> cancel{true};
  opt.cancel = &cancel;
  started = 0;
  const PoolOutcome none = run_pool(kRuns, opt, [&](size_t, Observer&, const std::atomic<bool>&) {
    ++started;
    return end_as(EndKind::Completed);
  });
  EXPECT_EQ(started.load(), 0u);
  EXPECT_EQ(none.made, 0u);
  EXPECT_TRUE(none.interrupted);
}
