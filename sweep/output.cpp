#include "sweep/output.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <sys/file.h>
#include <unistd.h>

#include "io/checkpoint.h"
#include "model/errors.h"
#include "io/manifest.h"

namespace plasmosim::sweep {

namespace {

namespace fs = std::filesystem;

// The result columns of the summary, after the run id, the varied values
// and the seed.
constexpr const char* kResultColumns[] = {"end_reason", "end_step", "Npt",       "Ninft",
                                          "Nfreep",     "peak_Iperci", "peak_step", "wall_seconds"};

// A summary that large is rewritten at most once a second while runs finish
// (a crash then loses at most a second's rows, whose runs are made again).
constexpr size_t kRowsWrittenEveryTime = 2000;

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string o = "\"";
  for (char c : s) o += c == '"' ? std::string("\"\"") : std::string(1, c);
  return o + "\"";
}

bool parse_i32(const std::string& t, int32_t& v) {
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool parse_kind(const std::string& t, EndKind& k) {
  for (EndKind c : {EndKind::Completed, EndKind::OutputLimit, EndKind::DiedOut, EndKind::Stopped})
    if (end_reason(c) == t) {
      k = c;
      return true;
    }
  return false;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_quotes = false;
  for (char c : text) {
    if (c == '"') in_quotes = !in_quotes;
    if (c == '\n' && !in_quotes) {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void fsync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw OutputError(path + ": cannot write the run's CSV: " + std::strerror(err));
  }
  ::close(fd);
}

}  // namespace

std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out(1);
  bool in_quotes = false;
  for (size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (in_quotes) {
      if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
        out.back() += '"';
        ++k;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string summary_header(const Plan& plan) {
  std::string h = "run_id";
  for (const Varied& v : plan.vary) {
    h += ',';
    h += csv_field(v.name);
  }
  h += ",seed";
  for (const char* c : kResultColumns) {
    h += ',';
    h += c;
  }
  return h;
}

std::string summary_row(const Plan& plan, const Run& run, const Result& r) {
  std::string row = run.id;
  auto add = [&row](const std::string& field) {
    row += ',';
    row += field;
  };
  for (size_t q = 0; q < plan.vary.size(); ++q) add(csv_field(run.overrides[q].second));
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.3f", r.wall_seconds);
  add(std::to_string(run.seed));
  add(end_reason(r.kind));
  for (int32_t v : {r.end_step, r.Npt, r.Ninft, r.Nfreep, r.peak_Iperci, r.peak_step}) add(std::to_string(v));
  add(wall);
  return row;
}

Output::Output(const Plan& plan) : plan_(plan), results_(plan.runs.size()) {
  std::error_code ec;
  fs::create_directories(plan.output + "/runs", ec);
  if (ec) throw OutputError(plan.output + ": cannot create the output folder: " + ec.message());
  const std::string lock = plan.output + "/.lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw OutputError(lock + ": cannot create: " + std::strerror(errno));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    throw InputError(plan.output + ": another sweep is writing to this folder");
  }

  // The complete runs of an earlier start: a row of this sweep's run (by its
  // id) whose CSV is in place.  Rows of other runs, or that do not read, are
  // left out, and their runs made again.
  std::error_code exists_ec;
  if (fs::exists(summary_path(), exists_ec)) {
    std::ifstream in(summary_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const auto lines = split_lines(text);
    if (!lines.empty()) {
      std::map<std::string, size_t> col;
      const auto head = csv_fields(lines[0]);
      for (size_t k = 0; k < head.size(); ++k) col.emplace(head[k], k);
      bool usable = col.count("run_id") > 0;
      for (const char* c : kResultColumns) usable = usable && col.count(c) > 0;
      std::map<std::string, size_t> index;
      for (const Run& r : plan.runs) index.emplace(r.id, r.index);
      for (size_t n = 1; usable && n < lines.size(); ++n) {
        const auto f = csv_fields(lines[n]);
        if (f.size() != head.size()) continue;
        const auto it = index.find(f[col["run_id"]]);
        if (it == index.end() || !fs::exists(csv_path(plan.runs[it->second]), exists_ec)) continue;
        Result r;
        char* endp = nullptr;
        const std::string& wall = f[col["wall_seconds"]];
        r.wall_seconds = std::strtod(wall.c_str(), &endp);
        if (!parse_kind(f[col["end_reason"]], r.kind) || !parse_i32(f[col["end_step"]], r.end_step) ||
            !parse_i32(f[col["Npt"]], r.Npt) || !parse_i32(f[col["Ninft"]], r.Ninft) ||
            !parse_i32(f[col["Nfreep"]], r.Nfreep) || !parse_i32(f[col["peak_Iperci"]], r.peak_Iperci) ||
            !parse_i32(f[col["peak_step"]], r.peak_step) || wall.empty() || *endp != '\0')
          continue;
        results_[it->second] = r;
      }
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  write_summary_locked(true);
}

Output::~Output() {
  try {
    flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::vector<size_t> Output::pending() const {
  std::vector<size_t> out;
  for (size_t k = 0; k < results_.size(); ++k)
    if (!results_[k]) out.push_back(k);
  return out;
}

size_t Output::complete() const {
  size_t n = 0;
  for (const auto& r : results_) n += r.has_value();
  return n;
}

std::string Output::csv_path(const Run& run) const { return plan_.output + "/runs/" + run.id + ".csv"; }
std::string Output::part_path(const Run& run) const { return csv_path(run) + ".part"; }

void Output::finish(const Run& run, const ParamSet& ps, const Result& r, const std::string* csv_text) {
  const std::string csv = csv_path(run);
  if (csv_text) {
    write_file_atomic(csv, *csv_text);
  } else {
    fsync_file(part_path(run));
    if (std::rename(part_path(run).c_str(), csv.c_str()) != 0)
      throw OutputError(csv + ": cannot move the run's CSV into place: " + std::strerror(errno));
  }
  ManifestRun m;
  m.command_line = single_run_command(plan_, run, csv);
  m.param_file = plan_.base;
  m.params = &ps;
  m.overrides = run.overrides;
  m.seed = run.seed;
  m.csv = csv;
  m.start_time = r.start_time;
  RunEnd end;
  end.kind = r.kind;
  end.step = r.end_step;
  end.reason = r.reason;
  write_file_atomic(ManifestWriter::path_for(csv), manifest_json(m, &end, r.end_time));

  std::lock_guard<std::mutex> g(mu_);
  results_[run.index] = r;
  dirty_ = true;
  write_summary_locked(false);
}

void Output::flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (dirty_) write_summary_locked(true);
}

void Output::write_summary_locked(bool force) {
  if (!force && !dirty_) return;
  const auto now = std::chrono::steady_clock::now();
  const size_t rows = complete();
  if (!force && rows > kRowsWrittenEveryTime && now - last_write_ < std::chrono::seconds(1)) return;
  std::string text = summary_header(plan_) + "\n";
  for (size_t k = 0; k < results_.size(); ++k)
    if (results_[k]) text += summary_row(plan_, plan_.runs[k], *results_[k]) + "\n";
  write_file_atomic(summary_path(), text);
  last_write_ = now;
  dirty_ = false;
}

}  // namespace plasmosim::sweep
