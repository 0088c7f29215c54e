/*
 * Carries out one sweep run through a Session, sums it up as a Result and turns that into text and
 * back. run_one hooks its observers to the session, starts it, steps it on unless the start
 * already ended it, and then reads the last state and the peak. encode_result and decode_result
 * share a fixed field order, so a change to one needs the same change in the other.
 */
#include "sweep/run.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "io/csv.h"
#include "io/manifest.h"
#include "model/errors.h"
#include "run/session.h"

namespace plasmosim::sweep {

namespace {

// The highest parasitaemia and when it was first reached.
struct Peak : Observer {
  int32_t value = 0, step = 0;
  bool seen = false;
  void note(const State& S, int32_t s) {
    // The strict comparison keeps the earliest step of a tie: readings 3, 5, 5 at steps 0, 1, 2
    // leave value 5, step 1. The flag makes the first state count whatever its value.
    if (!seen || S.Iperci > value) value = S.Iperci, step = s;
    seen = true;
  }
  void on_start(const State& S) override { note(S, 0); }
  void on_step(const State& S, int32_t s) override { note(S, s); }
};

}  // namespace

Result run_one(const Params& p, uint64_t seed, Observer& csv, Observer* watch, const std::atomic<bool>* cancel,
               int threads) {
  using Clock = std::chrono::steady_clock;
  Result r;
  r.start_time = utc_now();
  // The duration comes from the steady clock, so an adjustment of the system time during the run
  // cannot distort it.
  const auto t0 = Clock::now();
  Peak peak;
  // The CSV first, then the others, as a single run's observers are called.
  SessionOptions opt;
  opt.seed = seed;
  opt.threads = threads;
  opt.record = &csv;
  // The session gets the address of `peak`, which is declared before it and so outlives it.
  opt.watch = {&peak, watch};
  ParamSet ps;
  ps.p = p;
  Session session(ps, std::move(opt));
  session.start();
  // A stop during set-up has already ended the session here; there is then nothing to step.
  const RunEnd end = session.ended() ? session.end() : session.run(cancel);
  const State* S = &session.state();

  r.kind = end.kind;
  r.end_step = end.step;
  r.reason = end.reason;
  r.Npt = S->Npt;
  r.Ninft = S->Ninft;
  r.Nfreep = S->Nfreep;
  r.peak_Iperci = peak.value;
  r.peak_step = peak.step;
  r.wall_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.end_time = utc_now();
  return r;
}

void CsvText::on_start(const State& S) {
  text += csv_header(S);
  text += '\n';
  text += csv_row(S, 0);
  text += '\n';
}

void CsvText::on_step(const State& S, int32_t step) {
  text += csv_row(S, step);
  text += '\n';
}

}  // namespace plasmosim::sweep

namespace plasmosim::sweep {

// One field a line; the stop reason last, after its length, as it may hold
// anything.
std::string encode_result(const Result& r) {
  char wall[40];
  // Seventeen significant digits bring a double back exactly.
  std::snprintf(wall, sizeof wall, "%.17g", r.wall_seconds);
  std::string t;
  for (int64_t v : {static_cast<int64_t>(r.kind), static_cast<int64_t>(r.end_step), static_cast<int64_t>(r.Npt),
                    static_cast<int64_t>(r.Ninft), static_cast<int64_t>(r.Nfreep), static_cast<int64_t>(r.peak_Iperci),
                    static_cast<int64_t>(r.peak_step)})
    t += std::to_string(v) + "\n";
  t += std::string(wall) + "\n" + r.start_time + "\n" + r.end_time + "\n";
  // The length counts bytes, and no newline follows the reason: "a\nb" goes out as 3, a newline
  // and those three bytes.
  t += std::to_string(r.reason.size()) + "\n" + r.reason;
  return t;
}

Result decode_result(const std::string& text) {
  size_t pos = 0;
  auto line = [&]() {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) throw InputError("a run's result arrived incomplete");
    std::string l = text.substr(pos, nl - pos);
    pos = nl + 1;
    return l;
  };
  auto number = [&]() {
    const std::string l = line();
    int64_t v = 0;
    const auto res = std::from_chars(l.data(), l.data() + l.size(), v);
    // The whole line must be one number that fits 32 bits; 2147483648 parses as int64_t but is
    // refused.
    if (l.empty() || res.ec != std::errc() || res.ptr != l.data() + l.size() || v < INT32_MIN || v > INT32_MAX)
      throw InputError("a run's result arrived damaged");
    return static_cast<int32_t>(v);
  };
  Result r;
  const int32_t kind = number();
  // Checked before the cast; a kind with a value above Interrupted would be refused until this
  // bound is raised.
  if (kind < 0 || kind > static_cast<int32_t>(EndKind::Interrupted)) throw InputError("a run's result arrived damaged");
  r.kind = static_cast<EndKind>(kind);
  r.end_step = number();
  r.Npt = number();
  r.Ninft = number();
  r.Nfreep = number();
  r.peak_Iperci = number();
  r.peak_step = number();
  r.wall_seconds = std::strtod(line().c_str(), nullptr);
  r.start_time = line();
  r.end_time = line();
  const int32_t n = number();
  // An exact match refuses both a reason cut short and bytes left over after it.
  if (n < 0 || static_cast<size_t>(n) != text.size() - pos) throw InputError("a run's result arrived damaged");
  r.reason = text.substr(pos);
  return r;
}

}  // namespace plasmosim::sweep
