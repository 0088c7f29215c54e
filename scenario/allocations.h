// Counts the allocations a program makes through operator new while
// `g_counting` is set.  The object library that holds it replaces the
// program's operator new, so only the programs that count link it (the
// benchmark program and the allocation test).
#pragma once
#include <atomic>
#include <cstdint>

namespace plasmosim::scenario {

extern std::atomic<bool> g_counting;
extern std::atomic<uint64_t> g_allocations;

}  // namespace plasmosim::scenario
