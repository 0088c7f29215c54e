// A second thread for the lattice sweeps whose results do not depend on how
// the work is shared out: each part writes only its own sites (or its own
// fields), and every sum keeps the order it has in one thread.  A run
// computes the same numbers with one thread or two.
//
// The number of threads is passed in by the caller (the model reads no
// environment).  The sweeps also take their AVX2 bodies (model/simd.h) when
// the processor has AVX2; `set_avx2(false)` keeps them to the plain ones
// (the tests compare the two).  Likewise the visit loop looks ahead at the
// coming turns (sim/sim.cpp); `set_look_ahead(false)` makes it visit plainly,
// one turn after the other with nothing drawn or fetched early.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "model/simd.h"

namespace plasmosim {

class Workers {
 public:
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // 2 with the helper; 1 without it, and in a process forked from the one
  // that made it (the helper thread does not exist there: everything then
  // runs on the calling thread).
  int count() const { return helper_ && in_owner() ? 2 : 1; }

  // Whether the sweeps take their AVX2 bodies.
  bool avx2() const { return avx2_; }
  void set_avx2(bool on) { avx2_ = on && has_avx2(); }

  // Whether the visit loop fetches and draws the coming turns ahead.
  bool look_ahead() const { return look_ahead_; }
  void set_look_ahead(bool on) { look_ahead_ = on; }

  // Calls fn(part, begin, end) for the parts of [0, n) (contiguous, in
  // order, one per thread), the calling thread taking part 0; returns when
  // every part is done.  With one thread: fn(0, 0, n).
  template <class F>
  void split(int32_t n, F&& fn) {
    if (count() == 1 || n < 2) {
      fn(0, 0, n);
      return;
    }
    const int32_t mid = n / 2;
    auto job = [&](int part) {
      if (part == 0)
        fn(0, 0, mid);
      else
        fn(1, mid, n);
    };
    dispatch(&job, [](void* j, int part) { (*static_cast<decltype(job)*>(j))(part); });
  }

 private:
  using Call = void (*)(void*, int);
  // The helper thread and what it shares with the caller.  A forked copy
  // leaves the whole block alone: its thread is not there to join, and its
  // condition variable may count the parent's waiting thread, for which
  // destroying it would wait for ever.
  struct Helper {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    void* job = nullptr;
    Call call = nullptr;
    std::atomic<uint64_t> posted{0};  // jobs handed to the helper
    std::atomic<uint64_t> done{0};    // jobs it has finished
    bool quit = false;
    void loop();
  };
  void dispatch(void* job, Call call);
  bool in_owner() const;

  std::unique_ptr<Helper> helper_;
  long owner_;  // the process that made the helper
  bool avx2_ = has_avx2();
  bool look_ahead_ = true;
};

}  // namespace plasmosim
