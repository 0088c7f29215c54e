// The hand-over between the model's worker thread and the window's.
//
// The model runs in a worker thread and draws into the canvases of
// `Pictures`; at the screen's pace (a timer in the window) the worker is
// asked for a copy of the canvases, which the window then shows 1:1.  So
// drawing on the screen costs the run one copy of the pictures per screen
// refresh, not per step.
#pragma once
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pictures/movie.h"
#include "pictures/pictures.h"
#include "run/session.h"

namespace plasmosim::display {

// Delay after each step for the positions of the speed control, from the
// slowest (0) to full speed (10).
constexpr int kDelays[] = {1000, 500, 250, 120, 60, 30, 15, 8, 4, 2, 0};

// What the worker and the window share.
struct Shared {
  // The latest copy of the pictures.
  std::mutex mu;
  std::vector<WindowImage> images;
  int32_t step = -1;
  uint64_t seq = 0;
  std::atomic<bool> want{true};  // the window asks for a fresh copy

  // Run control.
  std::mutex cmu;
  std::condition_variable cv;
  bool paused = false;
  int steps = 0;  // single steps granted while paused
  int delay_ms = 0;
  bool quit = false;

  // How the run ended.
  RunEnd end;
  std::exception_ptr error;

  // The movie being recorded (File > Record movie...): made and finished in
  // the window's thread, fed a frame after every step in the worker's.
  std::mutex rmu;
  std::unique_ptr<MovieWriter> movie;
  std::string movie_note;  // a fault of the recording, for the window to show
};

// Sits after the run's observers in the worker thread: hands copies of the
// pictures to the window and applies pause, single step, speed and quit.
struct Bridge : Observer {
  Observer& inner;
  const Pictures& pictures;
  Shared& sh;
  std::atomic<bool>* cancel;

  Bridge(Observer& o, const Pictures& p, Shared& s, std::atomic<bool>* c) : inner(o), pictures(p), sh(s), cancel(c) {}

  void publish();

  void on_setup(const State& S) override { inner.on_setup(S); }
  void on_start(const State& S) override { inner.on_start(S); }

  void on_step(const State& S, int32_t s) override;
  void on_end(const State& S, const RunEnd& e) override;
};

}  // namespace plasmosim::display
