// The thread that writes a file while the model goes on: a job's fault comes
// back at the next call and at the close, a full queue holds the caller
// until there is room, and a copy of the process made by fork refuses every
// call and is destroyed without waiting for the parent's thread.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/background_writer.h"
#include "model/errors.h"

using namespace plasmosim;

namespace {

// A job that waits until the gate is opened.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  BackgroundWriter::Job job() {
    return [f = opened] { f.wait(); };
  }
};

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const OutputError& e) {
    return e.what();
  }
  return "(no OutputError)";
}

}  // namespace

// A writer forks before its first job (the NetCDF resume reads a part file
// in a child): a thread of the writer's starting up then could leave the
// child a lock it never gets (found by fuzzing: the resume waited for its
// child's time limit).  So the thread starts with the first job.
TEST(BackgroundWriter, TheThreadStartsWithTheFirstJob) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  BackgroundWriter w("f.nc", 2);
  EXPECT_EQ(threads(), before);
  w.wait(w.submit([] {}));
  EXPECT_GT(threads(), before);  // ThreadSanitizer starts a thread of its own with the first
  w.close();
}

TEST(BackgroundWriter, AJobsFaultComesBackAtTheNextCallAndAtTheClose) {
  const std::string fault = "run.nc: cannot write a record: No space left on device";
  // Met by the close alone: the close waits for the job.
  {
    BackgroundWriter w("run.nc", 4);
    w.submit([] {});
    w.submit([&] { throw OutputError(fault); });
    EXPECT_EQ(message_of([&] { w.close(); }), fault);
    EXPECT_EQ(message_of([&] { w.close(); }), fault) << "a later call throws it again";
  }
  // Met by a wait, then by every call after it; nothing runs after the
  // fault, and a fault of another kind comes back as an output error.
  BackgroundWriter w("run.nc", 4);
  bool ran_after = false;
  const uint64_t bad = w.submit([] { throw std::runtime_error("std::bad_alloc"); });
  w.submit([&] { ran_after = true; });
  EXPECT_EQ(message_of([&] { w.wait(bad); }), "std::bad_alloc");
  EXPECT_EQ(message_of([&] { w.submit([&] { ran_after = true; }); }), "std::bad_alloc");
  EXPECT_EQ(message_of([&] { w.check(); }), "std::bad_alloc");
  EXPECT_EQ(message_of([&] { w.wait_all(); }), "std::bad_alloc");
  EXPECT_EQ(message_of([&] { w.close(); }), "std::bad_alloc");
  EXPECT_FALSE(ran_after);
}

TEST(BackgroundWriter, AFullQueueHoldsTheCallerUntilThereIsRoom) {
  BackgroundWriter w("movie.gif", 2);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int k) {
    return [&, k] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(k);
    };
  };
  w.submit(gate.job());  // runs, held at the gate
  w.submit(note(1));     // waits: the queue is full
  auto third = std::async(std::launch::async, [&] { return w.submit(note(2)); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "handed over past the queue's bound";
  gate.open.set_value();
  EXPECT_EQ(third.get(), 3u);
  w.close();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(BackgroundWriter, AForkedCopyRefusesEveryCallAndIsDestroyedWithoutWaiting) {
  // The parent's thread is in a job, and the parent itself waits on the
  // condition variable the copy would destroy.
  auto w = std::make_unique<BackgroundWriter>("run.nc", 2);
  Gate gate;
  const uint64_t held = w->submit(gate.job());
  auto waiting = std::async(std::launch::async, [&] { w->wait(held); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in its wait by now
  const std::string refusal = "run.nc: the file is written by the process that started the run (" +
                              std::to_string(getpid()) + "); a copy of the run made by fork cannot write to it";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a copy that waits for ever ends by SIGALRM
    const std::function<void()> calls[] = {[&] { w->submit([] {}); }, [&] { w->wait(held); }, [&] { w->wait_all(); },
                                           [&] { w->check(); }, [&] { w->close(); }};
    int status = 0;
    for (const auto& call : calls)
      if (message_of(call) != refusal) status = 1;
    if (!w->forked_copy()) status = 1;
    w.reset();
    _exit(status);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << (WIFSIGNALED(st) ? "the copy hung (signal " + std::to_string(WTERMSIG(st)) + ")" : "a call did not refuse");
  // The parent's writer goes on.
  EXPECT_FALSE(w->forked_copy());
  gate.open.set_value();
  waiting.get();
  bool ran = false;
  w->submit([&] { ran = true; });
  w->close();
  EXPECT_TRUE(ran);
}
