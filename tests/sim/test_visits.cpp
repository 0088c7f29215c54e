// The visit loop's two forms: looking ahead at the coming turns (the moves
// drawn early, the records and sites fetched early) and plain, one turn after
// the other.  They give the same state to the byte, step after step, on
// random parameter files, and where a turn meets a cell moved since its move
// was drawn ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "io/checkpoint.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "tests/util.h"

using namespace plasmosim;

namespace {

// A random parameter file the model can run (tests/reference/genparams.py:
// small lattices, every start, release, dilution and visiting mode, and the
// edges the model still runs).
std::string random_file(int seed) {
  const std::string cmd =
      std::string(PLASMOSIM_PYTHON) + " -c \"import sys; sys.path.insert(0, '" + testutil::source_dir() +
      "/tests/reference'); import genparams; sys.stdout.write(genparams.random_file(" + std::to_string(seed) + "))\"";
  const auto r = testutil::run_cmd(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

// One run: its state and how it ended.
struct Culture {
  std::unique_ptr<State> S = std::make_unique<State>();
  std::optional<std::string> stop;  // the message of a Stop, if the run stopped
};

Culture start(const ParamSet& ps, uint64_t seed, bool ahead) {
  Culture run;
  run.S->workers->set_look_ahead(ahead);
  apply_seed(run.S->rs, seed);
  try {
    setup(*run.S, ps.p);
  } catch (const Stop& e) {
    run.stop = e.what();
  }
  return run;
}

// The step s of a run that has not ended; false when it ends there.
bool step(Culture& run, int32_t s) {
  try {
    return run_step(*run.S, s) == StepOutcome::Continue;
  } catch (const Stop& e) {
    run.stop = e.what();
    return false;
  }
}

}  // namespace

TEST(Visits, LookingAheadGivesThePlainVisitsBytesOnRandomFiles) {
  // Each file run with and without the look-ahead, the checkpoint (the
  // whole state, every stream included) compared after the start and after
  // every step; a run that stops stops in both at the same step with the
  // same message.
  constexpr int32_t kSteps = 25;
  int visited = 0;
  for (int k = 0; k < 8; ++k) {
    const std::string name = "random-visits-" + std::to_string(k) + ".par";
    const ParamSet ps = LLEGIR(random_file(4001 + k), name);
    const uint64_t seed = 11 + static_cast<uint64_t>(k);
    const RunIdentity id = run_identity(ps, seed);
    Culture a = start(ps, seed, true), b = start(ps, seed, false);
    ASSERT_EQ(a.stop, b.stop) << name << " at the start";
    if (a.stop) continue;
    ASSERT_TRUE(a.S->workers->look_ahead());
    ASSERT_FALSE(b.S->workers->look_ahead());
    ASSERT_TRUE(checkpoint_bytes(*a.S, id) == checkpoint_bytes(*b.S, id)) << name << " at the start";
    const int32_t last = std::min(kSteps, ps.p.Npas);
    for (int32_t s = 1; s <= last; ++s) {
      visited += a.S->Npt;
      const bool on = step(a, s);
      ASSERT_EQ(on, step(b, s)) << name << " step " << s;
      ASSERT_EQ(a.stop, b.stop) << name << " step " << s;
      if (a.stop) break;
      ASSERT_TRUE(checkpoint_bytes(*a.S, id) == checkpoint_bytes(*b.S, id)) << name << " step " << s;
      if (!on) break;
    }
  }
  // Enough turns that the look-ahead ran full (it looks 8 turns ahead).
  EXPECT_GT(visited, 1000);
}

TEST(Visits, ATurnAfterItsCellMovedDrawsItsMoveAnew) {
  // Nothing in a step moves a cell during another cell's turn; listing a
  // cell twice running does (its first turn moves it after its second
  // turn's move was drawn ahead, from where it stood).  The look-ahead then
  // draws that turn's move as the plain visits do, from where the cell now
  // is.  The cells listed twice are uninfected, among no parasites, and
  // cannot die in either turn (no death by chance or age, full vigour).
  const testutil::Values values = {{"Pinf0", "0"},  {"Pinfa", "0"},       {"Pinfb", "0"},
                                   {"Pmort0", "0"}, {"Maxage0", "20000"}, {"Pmov", "2.0"}};
  auto a = testutil::state_from(values), b = testutil::state_from(values);
  b->workers->set_look_ahead(false);
  const RunIdentity id = run_identity(LLEGIR(testutil::par_with(values), "small.par"), 0, 20000);
  const int32_t n = list_turns(*a);
  ASSERT_EQ(list_turns(*b), n);
  ASSERT_GT(n, 100);
  int twice = 0;
  for (int32_t k = 1; k < n; k += 5) {
    const int32_t r = a->Iorder[k];
    if (a->ind(kType, r) != 0 || a->ind(kVigour, r) < 3 || a->ind(kAge, r) >= a->Maxage[0] - 2) continue;
    a->Iorder[k + 1] = b->Iorder[k + 1] = r;
    ++twice;
  }
  ASSERT_GT(twice, 20);
  ASSERT_TRUE(checkpoint_bytes(*a, id) == checkpoint_bytes(*b, id));
  ASSERT_TRUE(visit_listed(*a, 1, n));
  ASSERT_TRUE(visit_listed(*b, 1, n));
  EXPECT_TRUE(checkpoint_bytes(*a, id) == checkpoint_bytes(*b, id));
}
