#include "sweep/output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "io/atomic_file.h"
#include "io/checkpoint.h"
#include "io/manifest.h"
#include "model/errors.h"

namespace plasmosim::sweep {

namespace {

namespace fs = std::filesystem;

// The result columns of the summary, after the run id, the varied values
// and the seed.
constexpr const char* kResultColumns[] = {"end_reason", "end_step",    "Npt",       "Ninft",
                                          "Nfreep",     "peak_Iperci", "peak_step", "wall_seconds"};

// A wall time read back from a summary is at most this (a row with more, or
// with a negative or non-finite one, is damaged: its run is made again).
constexpr double kMaxWallSeconds = 1e12;

// A summary that large is rewritten at most once a second while runs finish
// (a crash then loses at most a second's rows, whose runs are made again).
constexpr size_t kRowsWrittenEveryTime = 2000;

// Quotes a field that holds a comma, a quote or a line break, doubling the quotes inside, so that
// split_lines and csv_fields read it back as one field: a,b becomes "a,b" and 5" becomes "5""".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string o = "\"";
  for (char c : s) o += c == '"' ? std::string("\"\"") : std::string(1, c);
  return o + "\"";
}

// True when the whole text is one number that fits 32 bits; "12x", " 12" and an empty text are
// refused. A refusal may still have changed v ("12x" leaves 12 in it), so the result must then be
// dropped.
bool parse_i32(const std::string& t, int32_t& v) {
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Compares with the texts end_reason gives, the same ones summary_row writes. A kind absent from
// this list would not read back, and its runs would count as missing.
bool parse_kind(const std::string& t, EndKind& k) {
  for (EndKind c : {EndKind::Completed, EndKind::OutputLimit, EndKind::DiedOut, EndKind::Stopped})
    if (end_reason(c) == t) {
      k = c;
      return true;
    }
  return false;
}

// Splits at newlines outside quotes, since a quoted field may hold a line break of its own. A last
// line without a newline is kept too.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_quotes = false;
  for (char c : text) {
    // A doubled quote inside a field flips this twice and so leaves the state as it was.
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

// The texts a summary is rebuilt from: runs.csv and the parts, by name.
struct Sources {
  // Empty when there is no runs.csv; take_rows then finds no lines and adds nothing.
  std::string summary;
  std::map<std::string, std::string> parts;
};

// A file that cannot be opened reads as empty text, not as an error: a part may vanish between the
// listing of the folder and this read.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes one picture of the rows on disk. The map orders the parts by name, so rebuilds over the
// same files choose the same rows, and two pictures can be compared with ==.
Sources read_sources(const std::string& output) {
  Sources s;
  std::error_code ec;
  if (fs::exists(output + "/runs.csv", ec)) s.summary = read_text(output + "/runs.csv");
  for (const auto& e : fs::directory_iterator(output + "/parts", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("shard-", 0) == 0 && e.path().extension() == ".csv") s.parts[name] = read_text(e.path().string());
  }
  return s;
}

// The rows of a summary text for the runs of the plan that have none yet.
// Rows of other runs, or that do not read, are left out.
void take_rows(const std::string& text, const std::map<std::string, size_t>& index,
               std::vector<std::optional<Result>>& out) {
  const auto lines = split_lines(text);
  if (lines.empty()) return;
  std::map<std::string, size_t> col;
  const auto head = csv_fields(lines[0]);
  // Columns are found by name, so their order in the file does not matter and extra ones do no
  // harm. One missing result column makes the whole text unusable.
  for (size_t k = 0; k < head.size(); ++k) col.emplace(head[k], k);
  bool usable = col.count("run_id") > 0;
  for (const char* c : kResultColumns) usable = usable && col.count(c) > 0;
  for (size_t n = 1; usable && n < lines.size(); ++n) {
    const auto f = csv_fields(lines[n]);
    // A row cut short or with stray commas has another number of fields; skipping it also keeps
    // the lookups below within f.
    if (f.size() != head.size()) continue;
    const auto it = index.find(f[col["run_id"]]);
    // The first readable row of a run wins, so the order in which results_of passes the texts
    // decides between duplicates.
    if (it == index.end() || out[it->second]) continue;
    Result r;
    char* endp = nullptr;
    const std::string& wall = f[col["wall_seconds"]];
    r.wall_seconds = std::strtod(wall.c_str(), &endp);
    // The range of the wall time is tested in negated form because a NaN fails both comparisons
    // and is refused that way. The table has no columns for the start time, end time or reason, so
    // a result read back does not carry them.
    if (!parse_kind(f[col["end_reason"]], r.kind) || !parse_i32(f[col["end_step"]], r.end_step) ||
        !parse_i32(f[col["Npt"]], r.Npt) || !parse_i32(f[col["Ninft"]], r.Ninft) ||
        !parse_i32(f[col["Nfreep"]], r.Nfreep) || !parse_i32(f[col["peak_Iperci"]], r.peak_Iperci) ||
        !parse_i32(f[col["peak_step"]], r.peak_step) || wall.empty() || *endp != '\0' ||
        !(r.wall_seconds >= 0 && r.wall_seconds <= kMaxWallSeconds))
      continue;
    out[it->second] = r;
  }
}

std::string run_csv_path(const Plan& plan, const Run& run) { return plan.output + "/runs/" + run.id + ".csv"; }

// The complete runs: a row (runs.csv first, then the parts in the order of
// their names) and the CSV in place.
std::vector<std::optional<Result>> results_of(const Plan& plan, const Sources& src) {
  std::vector<std::optional<Result>> out(plan.runs.size());
  std::map<std::string, size_t> index;
  for (const Run& r : plan.runs) index.emplace(r.id, r.index);
  take_rows(src.summary, index, out);
  for (const auto& [name, text] : src.parts) take_rows(text, index, out);
  std::error_code ec;
  // A row without its CSV is dropped, which makes the run pending again. An error while looking
  // for the CSV counts as absent too.
  for (size_t k = 0; k < out.size(); ++k)
    if (out[k] && !fs::exists(run_csv_path(plan, plan.runs[k]), ec)) out[k].reset();
  return out;
}

// Rows follow the order of the plan, whatever order the runs ended in. `only` holds one flag per
// run and leaves out rows whose flag is 0; null keeps them all.
std::string summary_text(const Plan& plan, const std::vector<std::optional<Result>>& results,
                         const std::vector<char>* only = nullptr) {
  std::string text = summary_header(plan) + "\n";
  for (size_t k = 0; k < results.size(); ++k)
    if (results[k] && (!only || (*only)[k])) text += summary_row(plan, plan.runs[k], *results[k]) + "\n";
  return text;
}

}  // namespace

// Reads without writing, so it can be used while another process owns runs.csv.
std::vector<std::optional<Result>> complete_runs(const Plan& plan) {
  return results_of(plan, read_sources(plan.output));
}

std::vector<std::optional<Result>> merge_summary(const Plan& plan) {
  // Bounded: writers that keep adding rows are followed a while, and their
  // own rebuild at their end takes over.
  for (int attempt = 0;; ++attempt) {
    // The picture is taken before the write and compared after it. A part that was added, removed
    // or extended in between makes the two differ, and the loop goes round again, at most 51 times
    // in all.
    const Sources before = read_sources(plan.output);
    auto results = results_of(plan, before);
    write_file_atomic(plan.output + "/runs.csv", summary_text(plan, results));
    if (read_sources(plan.output).parts == before.parts || attempt == 50) return results;
  }
}

// Probes with a shared lock that does not wait: it is refused with EWOULDBLOCK while a sweep holds
// the exclusive one, but goes through beside shards. The file is opened without O_CREAT, so a
// folder with no lock file is simply merged, as it is when locking fails for another reason.
std::vector<std::optional<Result>> merge_unless_held(const Plan& plan) {
  const int fd = ::open((plan.output + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return complete_runs(plan);
  }
  try {
    // The shared lock stays held through the merge, so no sweep without --shard can take the
    // folder halfway; closing the descriptor releases it on both ways out.
    auto r = merge_summary(plan);
    if (fd >= 0) ::close(fd);
    return r;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}

SweepStatus sweep_status(const Plan& plan, size_t shards) {
  SweepStatus st;
  const auto results = merge_unless_held(plan);
  st.total = plan.runs.size();
  // The N of the latest parts, when none is given; and how many shard
  // processes each shard has seen.
  std::map<std::pair<size_t, size_t>, size_t> attempts;  // (N, I) -> parts
  fs::file_time_type latest{};
  size_t latest_n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(plan.output + "/parts", ec)) {
    size_t i = 0, n = 0;
    const std::string name = e.path().filename().string();
    // A part being rewritten (its temporary beside it) is not another attempt.
    if (name.find(".part-") != std::string::npos) continue;
    if (std::sscanf(name.c_str(), "shard-%zu-of-%zu.", &i, &n) != 2 || n == 0) continue;
    ++attempts[{n, i}];
    std::error_code tec;
    const auto t = fs::last_write_time(e.path(), tec);
    if (!tec && (latest_n == 0 || t > latest)) latest = t, latest_n = n;
  }
  st.shards = shards > 0 ? shards : latest_n;
  std::set<std::string> growing;
  for (const auto& e : fs::directory_iterator(plan.output + "/runs", ec)) {
    const std::string name = e.path().filename().string();
    if (const size_t p = name.find(".csv.part"); p != std::string::npos) growing.insert(name.substr(0, p));
  }
  std::map<size_t, SweepStatus::ShardState> unfinished;
  for (size_t k = 0; k < results.size(); ++k) {
    if (results[k]) {
      ++st.done;
      if (results[k]->kind == EndKind::Stopped) ++st.stopped;
      continue;
    }
    st.missing.push_back(k);
    if (growing.count(plan.runs[k].id)) ++st.growing;
    if (st.shards > 0) unfinished[k % st.shards].missing.push_back(k);
  }
  for (auto& [i, s] : unfinished) {
    s.index = i;
    s.runs = st.total / st.shards + (i < st.total % st.shards ? 1 : 0);
    const auto a = attempts.find({st.shards, i});
    s.attempts = a == attempts.end() ? 0 : a->second;
    st.unfinished.push_back(s);
  }
  return st;
}

// Starts with one field, so an empty line gives one empty field, and a comma at the end opens a
// last empty one: a,"b ""c""", gives a, then b "c", then an empty field.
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

// The fields must come in the order of summary_header, since readers match them to the header by
// position. overrides[q] belongs to vary[q].
std::string summary_row(const Plan& plan, const Run& run, const Result& r) {
  std::string row = run.id;
  auto add = [&row](const std::string& field) {
    row += ',';
    row += field;
  };
  for (size_t q = 0; q < plan.vary.size(); ++q) add(csv_field(run.overrides[q].second));
  char wall[400];  // any finite double in %.3f
  std::snprintf(wall, sizeof wall, "%.3f", r.wall_seconds);
  add(std::to_string(run.seed));
  add(end_reason(r.kind));
  for (int32_t v : {r.end_step, r.Npt, r.Ninft, r.Nfreep, r.peak_Iperci, r.peak_step}) add(std::to_string(v));
  add(wall);
  return row;
}

Output::Output(const Plan& plan, const Shard* shard)
    : plan_(plan), made_(plan.runs.size(), 0), results_(plan.runs.size()) {
  if (shard) shard_ = *shard;
  std::error_code ec;
  fs::create_directories(plan.output + "/runs", ec);
  if (!ec && shard_) fs::create_directories(plan.output + "/parts", ec);
  if (ec) throw OutputError(plan.output + ": cannot create the output folder: " + ec.message());
  const std::string lock = plan.output + "/.lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw OutputError(lock + ": cannot create: " + std::strerror(errno));
  if (::flock(lock_fd_, (shard_ ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int err = errno;
    // A shard goes on where the file system has no locks to offer: it
    // does not need them.
    if (!shard_ || err == EWOULDBLOCK) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      throw InputError(plan.output + (shard_ ? ": a sweep without --shard is writing to this folder"
                                             : ": another sweep is writing to this folder"));
    }
  }

  // What writers of this folder on this machine left when they were killed.
  for (const char* sub : {"", "/runs", "/parts"}) remove_stale_temporaries_in(plan.output + sub);

  if (shard_) {
    // The writer's own name: its run CSVs grow as temporaries of it
    // (removed by the next writer here once this process is gone).
    tag_ = writer_tag();
    part_file_ = plan.output + "/parts/shard-" + std::to_string(shard_->index) + "-of-" +
                 std::to_string(shard_->count) + "." + tag_ + ".csv";
    // The part exists from the start: --status counts the shard's attempts.
    write_file_atomic(part_file_, summary_header(plan_) + "\n");
    results_ = merge_summary(plan_);
    return;
  }

  // Alone in the folder: the rows of the parts go into runs.csv, then the
  // parts and the CSVs left growing by shards cut short are removed.
  const Sources src = read_sources(plan.output);
  results_ = results_of(plan_, src);
  {
    std::lock_guard<std::mutex> g(mu_);
    write_summary_locked(true);
  }
  for (const auto& [name, text] : src.parts) fs::remove(plan.output + "/parts/" + name, ec);
  if (!src.parts.empty()) fs::remove(plan.output + "/parts", ec);
  for (const auto& e : fs::directory_iterator(plan.output + "/runs", ec))
    if (e.path().filename().string().find(".csv.part-") != std::string::npos) fs::remove(e.path(), ec);
}

// An exception must not leave a destructor, so a failed write is printed instead. The lock is
// released after the flush, while runs.csv is no longer being written.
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
    if (!results_[k] && (!shard_ || shard_->has(k))) out.push_back(k);
  return out;
}

size_t Output::total() const {
  if (!shard_) return results_.size();
  const size_t n = results_.size(), c = shard_->count;
  return n / c + (shard_->index < n % c ? 1 : 0);
}

// Takes no lock itself: write_summary_locked calls it with mu_ held, and locking a std::mutex
// twice from one thread is not allowed.
size_t Output::complete() const {
  size_t n = 0;
  for (size_t k = 0; k < results_.size(); ++k) n += results_[k].has_value() && (!shard_ || shard_->has(k));
  return n;
}

std::string Output::csv_path(const Run& run) const { return run_csv_path(plan_, run); }
// Both forms contain ".csv.part", which sweep_status looks for; the dash of the shard form is what
// the constructor matches when it removes CSVs that shards left.
std::string Output::part_path(const Run& run) const {
  return csv_path(run) + (shard_ ? ".part-" + tag_ : std::string(".part"));
}

// The CSV and manifest are written outside the mutex, so threads wait for each other just for the
// summary. The row comes last: if an earlier write throws, the run is not recorded as made.
void Output::finish(const Run& run, const ParamSet& ps, const Result& r, const std::string* csv_text) {
  const std::string csv = csv_path(run);
  if (csv_text) {
    write_file_atomic(csv, *csv_text);
  } else {
    move_file_into_place(part_path(run), csv);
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
  made_[run.index] = 1;
  // Set before the write, so that a write held back or failed is tried again by the next finish or
  // by flush.
  dirty_ = true;
  unmerged_ = true;
  write_summary_locked(false);
}

// A shard's part must be on disk before the merge, which reads the rows from there and not from
// results_. unmerged_ is cleared after the merge, so a failed one can be repeated.
void Output::flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (dirty_) write_summary_locked(true);
  // A shard's rows reach runs.csv when it ends.
  if (shard_ && unmerged_) {
    merge_summary(plan_);
    unmerged_ = false;
  }
}

// Call with mu_ held, or before other threads use the object. A shard writes just the rows it made
// itself, although results_ also holds those of others.
void Output::write_summary_locked(bool force) {
  if (!force && !dirty_) return;
  const auto now = std::chrono::steady_clock::now();
  const size_t rows = shard_ ? static_cast<size_t>(std::count(made_.begin(), made_.end(), 1)) : complete();
  // Returning here leaves dirty_ set. With 2001 rows and the last write 0.4 s ago, the new row
  // waits for a later finish or for flush.
  if (!force && rows > kRowsWrittenEveryTime && now - last_write_ < std::chrono::seconds(1)) return;
  if (shard_)
    write_file_atomic(part_file_, summary_text(plan_, results_, &made_));
  else
    write_file_atomic(summary_path(), summary_text(plan_, results_));
  last_write_ = now;
  dirty_ = false;
}

}  // namespace plasmosim::sweep
