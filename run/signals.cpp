/*
 * Turns SIGINT and SIGTERM into a store to the registered flag and keeps the signal's number for
 * later.
 */
#include "run/signals.h"

#include <csignal>

namespace plasmosim {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool>* g_flag = nullptr;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig) {
  g_signal = sig;
  if (g_flag) g_flag->store(true);
  std::signal(sig, SIG_DFL);
}

}  // namespace

void catch_signals(std::atomic<bool>* flag) {
  // The pointer is set before the handlers, so a signal arriving at once finds it.
  g_flag = flag;
  g_signal = 0;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

void release_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

int caught_signal() { return static_cast<int>(g_signal); }

}  // namespace plasmosim
