/*
 * Draws a run's progress on one terminal line. The start event, or the first step when none came,
 * sets the clock; steps derive an average speed from it, build the text and hand it to the status
 * line. That line remembers how many characters it last drew, which both the redraw and the final
 * wipe rely on.
 */
#include "run/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <cmath>

namespace plasmosim {

bool progress_wanted(int fd, bool quiet) { return !quiet && ::isatty(fd) == 1; }

int terminal_width(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

std::string clock_text(double seconds) {
  // Negated so that NaN becomes 0 too.
  if (!(seconds >= 0)) seconds = 0;
  // 359999999 s is 99999:59:59; the cap keeps an infinite or huge time within what the cast can
  // hold.
  if (seconds > 359999999.0) seconds = 359999999.0;
  const long long t = static_cast<long long>(std::ceil(seconds));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  return buf;
}

std::string progress_text(const State& S, int32_t step, double rate) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "step %d/%d  %d.%d h  Npt %d  Ninft %d  Nfreep %d  parasitaemia %.2f%%", step,
                        S.Npas, step / 10, step % 10, S.Npt, S.Ninft, S.Nfreep, S.Iperci / 100.0);
  std::string line(buf, static_cast<size_t>(n));
  if (rate > 0) {
    std::snprintf(buf, sizeof buf, "  %.0f steps/s  left %s", rate, clock_text((S.Npas - step) / rate).c_str());
    line += buf;
  }
  return line;
}

void StatusLine::show(const std::string& text) {
  std::string line = text;
  if (width_ > 1 && line.size() > static_cast<size_t>(width_ - 1)) line.resize(static_cast<size_t>(width_ - 1));
  const std::string pad = line.size() < shown_ ? std::string(shown_ - line.size(), ' ') : std::string();
  std::fprintf(out_, "\r%s%s", line.c_str(), pad.c_str());
  // The padding left the cursor past the text, so the text is drawn again to bring it back to its
  // end.
  if (!pad.empty()) std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  shown_ = line.size();
}

void StatusLine::clear() {
  if (shown_ == 0) return;
  std::fprintf(out_, "\r%s\r", std::string(shown_, ' ').c_str());
  std::fflush(out_);
  shown_ = 0;
}

Progress::Progress(std::FILE* out, int width, double interval_seconds)
    : line_(out, width), interval_(interval_seconds) {}

void Progress::begin(int32_t from) {
  t0_ = last_ = Clock::now();
  step0_ = from;
  started_ = true;
}

void Progress::on_start(const State& S) { begin(S.step); }

void Progress::on_step(const State& S, int32_t step) {
  if (!started_) begin(step - 1);
  const auto now = Clock::now();
  // The last step is drawn even inside the interval.
  if (std::chrono::duration<double>(now - last_).count() < interval_ && step != S.Npas) return;
  last_ = now;
  const double secs = std::chrono::duration<double>(now - t0_).count();
  // Only steps since `step0_` count: a run resumed after 400 and at 500 after 2 s gives 50
  // steps/s.
  const double rate = secs > 0 ? (step - step0_) / secs : 0.0;
  line_.show(progress_text(S, step, rate));
}

void Progress::on_end(const State&, const RunEnd&) { line_.clear(); }

}  // namespace plasmosim
