// One thread that writes a file while the model goes on: the model hands it
// jobs (closures that write what they hold), which it runs one after the
// other in the order given.  The NetCDF writer and the movie encoder each
// write through one.
//
// The queue is bounded: at most `capacity` jobs wait or run, and handing
// over one more waits until the oldest is done, so what the jobs hold stays
// bounded however far the thread falls behind.  A job's fault (an exception
// it throws) is kept: no job after it runs, and every later call (the next
// hand-over, a wait, the close) throws it again, as an OutputError.
//
// The thread exists only in the process that made the writer.  In a copy of
// the process made by fork every call refuses with an OutputError naming the
// file and the process that writes it, and destroying the copy leaves the
// thread, its mutex and its condition variables alone: the parent's threads
// may hold the mutex or wait on a condition variable, and destroying one
// that is waited on waits for ever.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plasmosim {

class BackgroundWriter {
 public:
  using Job = std::function<void()>;

  // `file` is what the jobs write (the refusal of a copy names it);
  // `capacity` (at least 1) the jobs that may wait or run.  The thread
  // starts with the first job handed over.
  BackgroundWriter(std::string file, size_t capacity);
  // Runs the jobs handed over (none after a fault) and ends the thread; in
  // a forked copy, leaves them and the thread alone.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Hands `job` over, waiting while the queue is full, and returns its
  // number (1, 2, ... in the order handed over).  Throws a kept fault
  // instead (the job is then not run).
  uint64_t submit(Job job);
  // Waits until job `n` and every one before it have run (0: returns at
  // once); then throws a kept fault, if any.
  void wait(uint64_t n);
  // Waits until every job handed over has run.
  void wait_all();
  // Runs what is queued, ends the thread, then throws a kept fault; later
  // calls only throw it again.  Nothing may be handed over after it.
  void close();
  // Throws the refusal in a forked copy, else a kept fault; otherwise
  // nothing.
  void check() const;
  // Whether this is a copy in a process forked from the one that made it.
  bool forked_copy() const;
  const std::string& file() const { return file_; }

 private:
  // The thread and everything it shares with the caller; a forked copy
  // leaves the whole block alone.
  struct Shared;
  void refuse_in_copy() const;

  std::string file_;
  std::unique_ptr<Shared> s_;
  long owner_;  // the process that made the thread
};

}  // namespace plasmosim
