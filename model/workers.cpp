#include "model/workers.h"

#include <unistd.h>

namespace plasmosim {

namespace {
// How long a thread spins on a job (its own or the helper's) before it
// sleeps: the sweeps of one step follow each other closely.
constexpr int kSpins = 20000;
}  // namespace

Workers::Workers(int threads) : owner_(static_cast<long>(getpid())) {
  if (threads >= 2) helper_ = std::make_unique<std::thread>([this] { helper_loop(); });
}

bool Workers::in_owner() const { return static_cast<long>(getpid()) == owner_; }

Workers::~Workers() {
  if (!helper_) return;
  if (!in_owner()) {  // a forked copy: its helper runs in the parent only, and is left alone
    (void)helper_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  helper_->join();
}

void Workers::dispatch(void* job, Call call) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    job_ = job;
    call_ = call;
    posted_.fetch_add(1, std::memory_order_release);
  }
  cv_.notify_one();
  call(job, 0);
  const uint64_t want = posted_.load(std::memory_order_relaxed);
  for (int k = 0; done_.load(std::memory_order_acquire) != want; ++k) {
    if (k < kSpins) continue;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return done_.load(std::memory_order_acquire) == want; });
  }
}

void Workers::helper_loop() {
  uint64_t seen = 0;
  for (;;) {
    int k = 0;
    while (posted_.load(std::memory_order_acquire) == seen && k < kSpins) ++k;
    void* job;
    Call call;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return quit_ || posted_.load(std::memory_order_acquire) != seen; });
      if (quit_) return;
      seen = posted_.load(std::memory_order_relaxed);
      job = job_;
      call = call_;
    }
    call(job, 1);
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_.store(seen, std::memory_order_release);
    }
    cv_.notify_all();
  }
}

}  // namespace plasmosim
