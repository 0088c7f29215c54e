#include "io/background_writer.h"

#include <unistd.h>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "model/errors.h"

namespace plasmosim {

struct BackgroundWriter::Shared {
  std::thread thread;
  std::mutex mu;
  std::condition_variable work;          // the thread waits here for a job or the close
  std::condition_variable done;          // the callers wait here for a job's end
  std::vector<Job> ring;                 // job n waits in ring[n % capacity]
  uint64_t submitted = 0, finished = 0;  // jobs handed over, jobs run (or dropped after a fault)
  bool closing = false;
  std::string fault;  // the first job's fault, "" while there is none

  explicit Shared(size_t capacity) : ring(capacity) {}

  void loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      work.wait(lk, [&] { return finished != submitted || closing; });
      if (finished == submitted) return;
      Job job = std::move(ring[finished % ring.size()]);
      const bool failed = !fault.empty();
      lk.unlock();
      std::string what;
      if (!failed) {  // nothing runs after a fault
        try {
          job();
        } catch (const std::exception& e) {
          what = e.what();
          if (what.empty()) what = "unknown fault";
        } catch (...) {
          what = "unknown fault";
        }
      }
      job = nullptr;  // what it held goes before the caller is told it is done
      lk.lock();
      if (!what.empty() && fault.empty()) fault = std::move(what);
      ++finished;
      done.notify_all();
    }
  }

  // With `mu` held.
  void rethrow() const {
    if (!fault.empty()) throw OutputError(fault);
  }
};

BackgroundWriter::BackgroundWriter(std::string file, size_t capacity)
    : file_(std::move(file)),
      s_(std::make_unique<Shared>(capacity < 1 ? 1 : capacity)),
      owner_(static_cast<long>(::getpid())) {}

BackgroundWriter::~BackgroundWriter() {
  if (forked_copy()) {  // the thread and what it waits on are the parent's
    (void)s_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closing = true;
  }
  s_->work.notify_one();
  if (s_->thread.joinable()) s_->thread.join();
}

bool BackgroundWriter::forked_copy() const { return static_cast<long>(::getpid()) != owner_; }

void BackgroundWriter::refuse_in_copy() const {
  if (forked_copy())
    throw OutputError(file_ + ": the file is written by the process that started the run (" + std::to_string(owner_) +
                      "); a copy of the run made by fork cannot write to it");
}

void BackgroundWriter::check() const {
  refuse_in_copy();
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->rethrow();
}

uint64_t BackgroundWriter::submit(Job job) {
  refuse_in_copy();
  Shared& s = *s_;
  uint64_t n;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    s.done.wait(lk, [&] { return s.submitted - s.finished < s.ring.size() || !s.fault.empty(); });
    s.rethrow();
    if (s.closing) throw OutputError(file_ + ": written to after it was closed");
    // The thread starts with the first job, not with the writer: a writer
    // forks a child before it (the NetCDF resume reads a part file in one),
    // and a child forked while a thread of ours is starting up may inherit
    // a lock that thread holds, and wait on it for ever.
    if (!s.thread.joinable()) {
      Shared* sp = &s;
      s.thread = std::thread([sp] { sp->loop(); });
    }
    s.ring[s.submitted % s.ring.size()] = std::move(job);
    n = ++s.submitted;
  }
  s.work.notify_one();
  return n;
}

void BackgroundWriter::wait(uint64_t n) {
  refuse_in_copy();
  Shared& s = *s_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.done.wait(lk, [&] { return s.finished >= n || !s.fault.empty(); });
  s.rethrow();
}

void BackgroundWriter::wait_all() {
  refuse_in_copy();
  Shared& s = *s_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.done.wait(lk, [&] { return s.finished == s.submitted || !s.fault.empty(); });
  s.rethrow();
}

void BackgroundWriter::close() {
  refuse_in_copy();
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->closing = true;
  }
  s_->work.notify_one();
  if (s_->thread.joinable()) s_->thread.join();
  check();
}

}  // namespace plasmosim
