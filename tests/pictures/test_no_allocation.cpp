// The time loop allocates nothing: a run of the standard culture with its
// pictures drawn on every step, with one thread and with two, counts the
// allocations made from its first step to its last.  This program has its
// own operator new, which counts while a run is under way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pictures/pictures.h"
#include "scenario/scenario.h"
#include "sim/sim.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free (GCC, seeing both inlined, would
// warn that they do not match).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace plasmosim;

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
