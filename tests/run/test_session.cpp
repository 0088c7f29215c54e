// The session: one small file run as the command line, the Python module
// and a sweep run it gives the same bytes (CSV and checkpoint) as the
// program itself; a resumed session continues exactly; the ends of a run and
// how an error ends a command.
#include <gtest/gtest.h>

#include <new>
#include <nlohmann/json.hpp>

#include "io/checkpoint.h"
#include "io/manifest.h"
#include "model/errors.h"
#include "run/media.h"
#include "run/session.h"
#include "sweep/run.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::example;
using testutil::run_cmd;
using testutil::slurp;

namespace {

std::string tmp(const std::string& name) {
  static const testutil::PrivateDir dir("plasmosim_session_");
  return dir.path + name;
}

constexpr uint64_t kSeed = 7;
const Overrides kSets = {{"Npas", "40"}, {"Pinf0", "0.1"}};

ParamSet small() { return read_params_file(example("small.par"), kSets); }

// As the Python module steps a run: one step at a time, the record in
// memory, and the checkpoint saved when asked.
struct ModuleRun {
  sweep::CsvText record;
  std::string checkpoint;
  RunEnd end;
};
ModuleRun module_run(const ParamSet& ps, SessionOptions opt) {
  ModuleRun m;
  opt.record = &m.record;
  Session run(ps, std::move(opt), media_outputs());
  run.start();
  while (!run.ended()) run.advance(1);
  m.end = run.end();
  m.checkpoint = checkpoint_bytes(run.state(), run.identity(), run.sections());
  return m;
}

TEST(Session, CommandLineModuleAndSweepWriteTheProgramsBytes) {
  const ParamSet ps = small();
  for (const bool pictures : {false, true}) {
    SCOPED_TRACE(pictures ? "with pictures" : "without pictures");
    const std::string tag = pictures ? "p" : "n";
    // The program itself (pictures are drawn for its frames).
    const std::string prog = tmp("prog-" + tag);
    const auto r = run_cmd(testutil::binary() + " --headless --quiet --seed 7 --set Npas=40 --set Pinf0=0.1 --csv " +
                           prog + ".csv --checkpoint " + prog + ".ckpt --checkpoint-every 40" +
                           (pictures ? " --frames " + prog + "-frames --every 0 " : " ") + example("small.par"));
    ASSERT_EQ(r.status, 0) << r.out;

    // As the command line makes it.
    const std::string cli = tmp("cli-" + tag);
    SessionOptions opt;
    opt.seed = kSeed;
    opt.pictures = pictures;
    opt.csv = cli + ".csv";
    opt.checkpoint = cli + ".ckpt";
    opt.checkpoint_every = 40;
    opt.param_file = example("small.par");
    opt.overrides = kSets;
    {
      Session run(ps, opt, media_outputs());
      run.start();
      ASSERT_FALSE(run.ended());
      const RunEnd end = run.run();
      EXPECT_EQ(end.kind, EndKind::Completed);
      EXPECT_EQ(end.step, 40);
      EXPECT_EQ(run.checkpoint_writer()->last_written(), 40);
    }
    const auto manifest = nlohmann::json::parse(slurp(ManifestWriter::path_for(cli + ".csv")));
    EXPECT_EQ(manifest["end_reason"], "completed");
    EXPECT_EQ(manifest["seed"], kSeed);

    // As the Python module steps it, and as a sweep runs it.
    SessionOptions mopt;
    mopt.seed = kSeed;
    mopt.pictures = pictures;
    const ModuleRun mod = module_run(ps, mopt);
    sweep::CsvText swept;
    const sweep::Result res = sweep::run_one(ps.p, kSeed, swept);

    const std::string csv = slurp(prog + ".csv");
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(slurp(cli + ".csv"), csv);
    EXPECT_EQ(mod.record.text, csv);
    EXPECT_EQ(swept.text, csv);
    EXPECT_EQ(res.kind, EndKind::Completed);
    EXPECT_EQ(res.end_step, 40);
    const std::string ckpt = slurp(prog + ".ckpt");
    ASSERT_FALSE(ckpt.empty());
    EXPECT_EQ(slurp(cli + ".ckpt"), ckpt);
    EXPECT_EQ(mod.checkpoint, ckpt);
  }
}

TEST(Session, ResumedRunsContinueTheWholeRunExactly) {
  const ParamSet ps = small();
  const std::string whole = tmp("whole.csv"), part = tmp("part.csv"), ck = tmp("part.ckpt");
  SessionOptions opt;
  opt.seed = kSeed;
  opt.csv = whole;
  {
    Session run(ps, opt);
    run.start();
    run.run();
  }
  // Interrupted after step 17 (the checkpoint written there, off its
  // every-5 steps), then resumed as the command line and as the module do.
  opt.csv = part;
  opt.checkpoint = ck;
  opt.checkpoint_every = 5;
  opt.stop_after = 17;
  {
    Session run(ps, opt);
    run.start();
    const RunEnd end = run.run();
    EXPECT_EQ(end.kind, EndKind::Interrupted);
    EXPECT_EQ(end.step, 17);
  }
  const std::string saved = slurp(ck);
  SessionOptions mopt;
  mopt.resume = ck;
  mopt.seed_of_checkpoint = true;
  const ModuleRun mod = module_run(ps, mopt);
  EXPECT_EQ(mod.end.kind, EndKind::Completed);

  opt.resume = ck;
  opt.stop_after = -1;
  opt.checkpoint = tmp("end.ckpt");
  opt.checkpoint_every = 40;
  {
    Session run(ps, opt);
    EXPECT_TRUE(run.resumed());
    EXPECT_EQ(run.resumed_step(), 17);
    run.start();
    run.run();
  }
  EXPECT_EQ(slurp(part), slurp(whole));
  EXPECT_EQ(mod.checkpoint, slurp(tmp("end.ckpt")));
  const auto manifest = nlohmann::json::parse(slurp(ManifestWriter::path_for(part)));
  EXPECT_EQ(manifest["resumed_from"]["step"], 17);

  // A checkpoint of another replicate is refused before anything is written.
  SessionOptions other;
  other.resume = ck;
  other.seed = kSeed + 1;
  other.csv = tmp("other.csv");
  EXPECT_THROW(Session(ps, other), InputError);
  EXPECT_TRUE(slurp(tmp("other.csv")).empty());
}

TEST(Session, EndsAtSetUpInAStepAndWhenAsked) {
  // A stop at set-up (here of an observer's, in the window set-up): step 0,
  // the reason after "at set-up: ", and the manifest says so.
  {
    struct StopsAtSetUp : Observer {
      void on_setup(const State&) override { throw Stop("no window"); }
    } stops;
    SessionOptions opt;
    opt.csv = tmp("setup.csv");
    opt.watch = {&stops};
    Session run(small(), opt);
    run.start();
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.end().kind, EndKind::Stopped);
    EXPECT_EQ(run.end().step, 0);
    EXPECT_EQ(run.end().reason, "at set-up: no window");
    EXPECT_EQ(nlohmann::json::parse(slurp(ManifestWriter::path_for(tmp("setup.csv"))))["end_reason"], "stopped");
  }
  // A stop inside a step ends the run there, with the model's reason.
  {
    Session run(read_params_file(example("small.par"), {{"Mdil", "1"}, {"Kdil", "0"}}), {});
    run.start();
    const std::optional<RunEnd> e = run.advance(5);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, EndKind::Stopped);
    EXPECT_EQ(e->step, 1);
    EXPECT_NE(e->reason.find("Kdil = 0"), std::string::npos) << e->reason;
  }
  // n steps at a time; a caller's flag ends the run after the step under way.
  {
    Session run(small(), {});
    run.start();
    EXPECT_FALSE(run.advance(3).has_value());
    EXPECT_EQ(run.state().step, 3);
    std::atomic<bool> flag{true};
    const RunEnd end = run.run(&flag);
    EXPECT_EQ(end.kind, EndKind::Interrupted);
    EXPECT_EQ(end.step, 4);
    EXPECT_EQ(run.advance(1)->kind, EndKind::Interrupted);  // ended stays ended
  }
  // Pictures asked of a session without its media are a fault of the caller.
  SessionOptions pictures;
  pictures.pictures = true;
  EXPECT_THROW(Session(small(), pictures), std::logic_error);
}

TEST(Session, EveryErrorHasItsStatusAndText) {
  struct Case {
    std::exception_ptr e;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(Stop("medium check")), kExitStopped, std::string(kStopNotice) + "\nmedium check"},
      {std::make_exception_ptr(InputError("f.par: line 3")), kExitRefused, "prog: f.par: line 3"},
      {std::make_exception_ptr(OutputError("out.csv: disk full")), kExitOutputFault, "prog: out.csv: disk full"},
      {std::make_exception_ptr(std::bad_alloc()), kExitRefused, "prog: needs more memory"},
  };
  for (const Case& c : cases) {
    const Failure f = failure_of(c.e, "prog", "needs more memory");
    EXPECT_EQ(f.status, c.status) << c.text;
    EXPECT_EQ(f.text, c.text);
  }
}

}  // namespace
