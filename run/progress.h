// The progress line of a run on a terminal: one line on standard error,
// rewritten in place (carriage return) a few times a second, with the step,
// the hours, the population, the parasitaemia, the speed and the time left.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/sim.h"

namespace plasmosim {

// Whether a run shows the line: only on a terminal, and not when quiet.
bool progress_wanted(int fd, bool quiet);

// The text of the line (without carriage return), e.g.
// "step 120/600  12.0 h  Npt 1598  Ninft 67  Nfreep 0  parasitaemia 4.19%  850 steps/s  left 0:00:01".
// A rate of 0 or less leaves out the speed and the time left.
std::string progress_text(const State& S, int32_t step, double steps_per_second);

// "H:MM:SS" for a number of seconds (rounded up).
std::string clock_text(double seconds);

// A line on a terminal rewritten in place (carriage return): cut to the
// terminal's width, what is left of a longer previous line wiped.  The
// progress lines of a run and of a sweep.
class StatusLine {
 public:
  // `width`: the terminal's columns (the line is cut to width - 1); 0: no cut.
  StatusLine(std::FILE* out, int width) : out_(out), width_(width) {}
  void show(const std::string& text);
  // Wipes the line, so that what follows starts on a clean line.
  void clear();

 private:
  std::FILE* out_;
  int width_;
  size_t shown_ = 0;  // length of the line on screen
};

class Progress : public Observer {
 public:
  // `width`: the terminal's columns (the line is cut to width - 1); 0: no cut.
  explicit Progress(std::FILE* out, int width = 0, double interval_seconds = 0.2);
  void on_start(const State& S) override;
  void on_step(const State& S, int32_t step) override;
  void on_end(const State& S, const RunEnd& e) override;
  // Starts the clock for a run continuing after step `from` (a resumed run).
  void begin(int32_t from);

 private:
  using Clock = std::chrono::steady_clock;
  StatusLine line_;
  double interval_;
  Clock::time_point t0_, last_;
  int32_t step0_ = 0;
  bool started_ = false;
};

// The columns of the terminal on `fd`, 0 when unknown.
int terminal_width(int fd);

}  // namespace plasmosim
