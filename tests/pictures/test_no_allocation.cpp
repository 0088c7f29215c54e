// The time loop allocates nothing: a run of the standard culture with its
// pictures drawn on every step, with one thread and with two, counts the
// allocations made from its first step to its last.  This program links the
// counting operator new (scenario/allocations), which counts while a run is
// under way.
#include <gtest/gtest.h>

#include "pictures/pictures.h"
#include "scenario/allocations.h"
#include "scenario/scenario.h"
#include "sim/sim.h"

using namespace plasmosim;
using scenario::g_allocations;
using scenario::g_counting;

namespace {

class NoAllocation : public ::testing::TestWithParam<int> {};

TEST_P(NoAllocation, StepsWithPicturesAllocateNothing) {
  // 40 steps of the standard culture: every step draws every window.
  display::Pictures pictures;
  auto S = scenario::state(scenario::example("standard.par", {{"Npas", "40"}}), 0, &pictures, GetParam());
  g_allocations = 0;
  g_counting = true;
  const RunEnd end = run(*S, &pictures);
  g_counting = false;
  ASSERT_EQ(end.kind, EndKind::Completed) << describe(end);
  EXPECT_EQ(end.step, 40);
  EXPECT_EQ(pictures.last_step(), 40);
  EXPECT_EQ(g_allocations.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, NoAllocation, ::testing::Values(1, 2));

}  // namespace
