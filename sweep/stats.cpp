/*
 * Condenses the per-step CSVs of a sweep's complete runs into one table of statistics across
 * seeds. write_stats groups the runs by combination and loads their files; stats_rows parses each
 * into a Record and writes a row for every step that at least one of them has. Header and rows are
 * built apart and match by position only, so the order of quantities, statistics and varied
 * parameters must stay the same in both.
 */
#include "sweep/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "io/atomic_file.h"
#include "io/csv.h"
#include "model/errors.h"

namespace plasmosim::sweep {

namespace {

constexpr size_t kQuantities = std::size(kStatsQuantities);
constexpr double kProbabilities[] = {0.05, 0.25, 0.50, 0.75, 0.95};
// Mean and sd come first, then one name per entry of kProbabilities, in the same order; stats_rows
// writes the values without looking at the names.
constexpr const char* kStatNames[] = {"mean", "sd", "q05", "q25", "q50", "q75", "q95"};

// Quotes a field only when it needs it, doubling the quotes inside: a"b becomes "a""b".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string o = "\"";
  for (char c : s) o += c == '"' ? std::string("\"\"") : std::string(1, c);
  return o + "\"";
}

// One run's record: per step, the six quantities.
using Record = std::map<int32_t, std::array<double, kQuantities>>;

Record read_record(const std::string& text, const std::string& file) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts, and a final newline adds no empty line.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Always throws, so the code after a call can rely on the condition it tested.
  auto fail = [&](size_t line, const std::string& what) -> void {
    throw OutputError(file + ":" + std::to_string(line) + ": " + what);
  };
  if (lines.empty()) fail(1, "empty; not a run's CSV");
  const std::vector<std::string> head = csv_fields(lines[0]);
  // The highest number after "Ctot" in the header gives the count of medium fields: with Ctot1 to
  // Ctot8, glucose is read from Ctot7 and lactate from Ctot8. A count under 2 is refused below,
  // before any row is read.
  int nsubs = -1;
  for (const auto& h : head)
    if (h.rfind("Ctot", 0) == 0) nsubs = std::max(nsubs, std::atoi(h.c_str() + 4));
  // Glucose and lactate are the last two medium fields.
  const std::string want[kQuantities] = {
      "Npt", "Ninft", "Iperci", "Nfreep", "Ctot" + std::to_string(nsubs - 1), "Ctot" + std::to_string(nsubs)};
  // An index of head.size() means "not found".
  size_t step_col = head.size(), col[kQuantities];
  for (size_t k = 0; k < head.size(); ++k)
    if (head[k] == "step") step_col = k;
  for (size_t q = 0; q < kQuantities; ++q) {
    col[q] = head.size();
    for (size_t k = 0; k < head.size(); ++k)
      if (head[k] == want[q]) col[q] = k;
    if (col[q] == head.size() || step_col == head.size() || nsubs < 2)
      fail(1, "not a run's CSV (no column " + (step_col == head.size() ? std::string("step") : want[q]) + ")");
  }
  Record rec;
  // The header is index 0, so row n stands on line n + 1 of the file.
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].empty()) continue;
    const std::vector<std::string> f = csv_fields(lines[n]);
    if (f.size() != head.size())
      fail(n + 1, "the row has " + std::to_string(f.size()) + " fields, the header " + std::to_string(head.size()));
    char* end = nullptr;
    const long step = std::strtol(f[step_col].c_str(), &end, 10);
    if (f[step_col].empty() || *end != '\0' || step < 0 || step > INT32_MAX) fail(n + 1, "step is not a step number");
    // A step again, or one before the row above: rows of two runs, or a
    // run's rows written twice, not the record of one run.
    if (!rec.empty() && step <= rec.rbegin()->first)
      fail(n + 1, "step " + f[step_col] + " is not after the step of the row before");
    auto& v = rec[static_cast<int32_t>(step)];
    for (size_t q = 0; q < kQuantities; ++q) {
      const std::string& t = f[col[q]];
      v[q] = std::strtod(t.c_str(), &end);
      // strtod also accepts "nan" and "inf"; they are refused because a NaN would upset the sort
      // and spread through the sums.
      if (t.empty() || *end != '\0' || !std::isfinite(v[q])) fail(n + 1, want[q] + " is not a number");
    }
  }
  return rec;
}

// Ten steps make an hour. Integer arithmetic gives exactly one decimal: 25 becomes "2.5" and 200
// becomes "20.0".
std::string hours_text(int32_t step) {
  std::string t = std::to_string(step / 10);
  t += '.';
  t += std::to_string(step % 10);
  return t;
}

}  // namespace

// As numpy's "linear" method computes it: the index (n - 1) p, and the
// interpolation from the nearer end.
double quantile(const std::vector<double>& sorted, double p) {
  const size_t n = sorted.size();
  const double h = static_cast<double>(n - 1) * p;
  const double lo = std::floor(h);
  const size_t i = static_cast<size_t>(lo);
  // With p = 1 or a single value there is no upper neighbour to interpolate towards.
  if (i + 1 >= n) return sorted[n - 1];
  const double a = sorted[i], b = sorted[i + 1], t = h - lo, d = b - a;
  // For 1, 2, 3, 4 and p = 0.25, h is 0.75, so a = 1, b = 2, t = 0.75, and the result is 2 - 1 *
  // 0.25 = 1.75.
  return t >= 0.5 ? b - d * (1 - t) : a + d * t;
}

std::string stats_header(const Plan& plan) {
  std::string h = "combination";
  for (const Varied& v : plan.vary) {
    h += ',';
    h += csv_field(v.name);
  }
  h += ",step,hours,n";
  for (const char* q : kStatsQuantities)
    for (const char* s : kStatNames) {
      h += ',';
      h += q;
      h += '_';
      h += s;
    }
  return h;
}

std::string stats_rows(const Plan& plan, size_t combination, const std::vector<std::string>& csv_texts,
                       const std::vector<std::string>& csv_files) {
  std::string prefix = std::to_string(combination);
  for (const Run& r : plan.runs)
    if (r.combination == combination) {
      // The first run of the combination supplies the values, in the order of its overrides; that
      // order has to be the one of plan.vary, which the header follows.
      for (const auto& [name, value] : r.overrides) {
        prefix += ',';
        prefix += csv_field(value);
      }
      break;
    }
  std::vector<Record> recs;
  for (size_t k = 0; k < csv_texts.size(); ++k) recs.push_back(read_record(csv_texts[k], csv_files[k]));
  // Counts for each step the runs that have it, in ascending order. If one run ends at step 3 and
  // another at step 5, steps 4 and 5 get n = 1.
  std::map<int32_t, int> steps;
  for (const Record& r : recs)
    for (const auto& [s, v] : r) ++steps[s];

  std::string out;
  std::vector<double> x;
  for (const auto& [step, n] : steps) {
    auto field = [&out](const std::string& v) {
      out += ',';
      out += v;
    };
    out += prefix;
    field(std::to_string(step));
    field(hours_text(step));
    field(std::to_string(n));
    for (size_t q = 0; q < kQuantities; ++q) {
      x.clear();
      // The step came from one of these records, so x is never empty and both the mean and
      // quantile have a value to work on.
      for (const Record& r : recs)
        if (auto it = r.find(step); it != r.end()) x.push_back(it->second[q]);
      double sum = 0;
      for (double v : x) sum += v;
      const double mean = sum / static_cast<double>(x.size());
      double ss = 0;
      for (double v : x) ss += (v - mean) * (v - mean);
      field(shortest(mean));
      // For 1, 2, 3 the squares add up to 2, and 2 / (3 - 1) gives an sd of 1.
      field(x.size() > 1 ? shortest(std::sqrt(ss / static_cast<double>(x.size() - 1))) : std::string());
      std::sort(x.begin(), x.end());
      for (double p : kProbabilities) field(shortest(quantile(x, p)));
    }
    out += "\n";
  }
  return out;
}

void write_stats(const Plan& plan, const Output& out) {
  std::vector<char> done(plan.runs.size(), 1);
  for (size_t k : out.pending()) done[k] = 0;
  std::vector<std::vector<size_t>> by_combination(plan.combinations);
  // r.index is used for `done` here and for plan.runs below, so it must equal the run's position
  // in the plan.
  for (const Run& r : plan.runs)
    if (done[r.index]) by_combination.at(r.combination).push_back(r.index);

  write_file_atomic(plan.output + "/stats.csv", [&](AtomicFile& f) {
    f.write(stats_header(plan) + "\n");
    for (size_t c = 0; c < by_combination.size(); ++c) {
      // A combination without a complete run gets no rows, and its number is missing from the
      // table.
      if (by_combination[c].empty()) continue;
      // Declared inside the loop, so the texts of only one combination are in memory at a time.
      std::vector<std::string> texts, files;
      for (size_t k : by_combination[c]) {
        files.push_back(out.csv_path(plan.runs[k]));
        std::ifstream in(files.back(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // A file that did not open fails here; an empty one passes and is refused by read_record,
        // which names it.
        if (!in) throw OutputError(files.back() + ": cannot read the run's CSV for the statistics");
        texts.push_back(ss.str());
      }
      f.write(stats_rows(plan, c, texts, files));
    }
  });
}

}  // namespace plasmosim::sweep
