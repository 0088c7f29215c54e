#include "model/workers.h"

#include <unistd.h>

namespace plasmosim {

namespace {
// How long a thread spins on a job (its own or the helper's) before it
// sleeps: the sweeps of one step follow each other closely.
constexpr int kSpins = 20000;
}  // namespace

Workers::Workers(int threads) : owner_(static_cast<long>(getpid())) {
  if (threads < 2) return;
  helper_ = std::make_unique<Helper>();
  Helper* h = helper_.get();
  h->thread = std::thread([h] { h->loop(); });
}

bool Workers::in_owner() const { return static_cast<long>(getpid()) == owner_; }

Workers::~Workers() {
  if (!helper_) return;
  if (!in_owner()) {  // a forked copy: the helper runs in the parent only
    (void)helper_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(helper_->mu);
    helper_->quit = true;
  }
  helper_->cv.notify_all();
  helper_->thread.join();
}

void Workers::dispatch(void* job, Call call) {
  Helper& h = *helper_;
  {
    std::lock_guard<std::mutex> lk(h.mu);
    h.job = job;
    h.call = call;
    h.posted.fetch_add(1, std::memory_order_release);
  }
  h.cv.notify_one();
  call(job, 0);
  const uint64_t want = h.posted.load(std::memory_order_relaxed);
  for (int k = 0; h.done.load(std::memory_order_acquire) != want; ++k) {
    if (k < kSpins) continue;
    std::unique_lock<std::mutex> lk(h.mu);
    h.cv.wait(lk, [&] { return h.done.load(std::memory_order_acquire) == want; });
  }
}

void Workers::Helper::loop() {
  uint64_t seen = 0;
  for (;;) {
    int k = 0;
    while (posted.load(std::memory_order_acquire) == seen && k < kSpins) ++k;
    void* j;
    Call c;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return quit || posted.load(std::memory_order_acquire) != seen; });
      if (quit) return;
      seen = posted.load(std::memory_order_relaxed);
      j = job;
      c = call;
    }
    c(j, 1);
    {
      std::lock_guard<std::mutex> lk(mu);
      done.store(seen, std::memory_order_release);
    }
    cv.notify_all();
  }
}

}  // namespace plasmosim
