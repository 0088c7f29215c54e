// The pieces of a run with checkpoints, a resumed run's taking over of a
// file (read first by a child process), and the joining at the end.
#include <fcntl.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/atomic_file.h"
#include "io/netcdf.h"
#include "io/netcdf_detail.h"
#include "model/errors.h"

namespace plasmosim {

using namespace netcdf_detail;

namespace {

// A numeric attribute read back; false when absent.
bool get_number(int nc, const std::string& name, double& out) {
  size_t len = 0;
  nc_type t;
  if (nc_inq_att(nc, NC_GLOBAL, name.c_str(), &t, &len) != NC_NOERR || len != 1) return false;
  return nc_get_att_double(nc, NC_GLOBAL, name.c_str(), &out) == NC_NOERR;
}

// Whether the NetCDF and HDF5 libraries open the file and read every
// variable of it, record by record, without failing on it.  A damaged file
// (a killed run's, or one handed over) can make the HDF5 library crash, or
// go round for ever, so that first reading is done by a child process: a
// file that ends it otherwise than normally, or that it has not read within
// its limits, is refused.  The limits are far above what reading a file of
// that size takes: processor time 2 s and 1 s more per 8 MB, and ten times
// that (and at least a minute) of waiting.  (The child only reads: it
// touches no file and starts no thread.)
bool reads_in_a_child(const std::string& f, size_t max_records, std::string& why) {
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(f, ec);
  const rlim_t cpu_seconds = 2 + (ec ? 0 : static_cast<rlim_t>(bytes >> 23));
  const auto wait_limit = std::chrono::seconds(std::max<rlim_t>(60, 10 * cpu_seconds));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return true;  // no child to be had: the file is read here
  if (pid == 0) {
    // Past the soft limit SIGXCPU ends it, past the hard one SIGKILL.
    const struct rlimit cpu = {cpu_seconds, cpu_seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    // The libraries' own reports of what they find in the file go nowhere:
    // the refusal says it.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    int nc = -1, nvars = 0;
    if (nc_open(f.c_str(), NC_NOWRITE, &nc) != NC_NOERR) ::_exit(0);  // refused by the caller's own opening
    if (nc_inq_nvars(nc, &nvars) != NC_NOERR) ::_exit(0);
    int unlimited = -1;
    nc_inq_unlimdim(nc, &unlimited);
    std::vector<double> buf;
    for (int v = 0; v < nvars; ++v) {
      int nd = 0;
      int dims[NC_MAX_VAR_DIMS];
      if (nc_inq_varndims(nc, v, &nd) != NC_NOERR || nd < 0 || nd > NC_MAX_VAR_DIMS ||
          nc_inq_vardimid(nc, v, dims) != NC_NOERR)
        continue;
      size_t len[NC_MAX_VAR_DIMS], start[NC_MAX_VAR_DIMS] = {}, count[NC_MAX_VAR_DIMS];
      size_t per = 1;
      bool ok = true;
      for (int k = 0; k < nd && ok; ++k) {
        ok = nc_inq_dimlen(nc, dims[k], &len[k]) == NC_NOERR;
        count[k] = len[k];
        if (k > 0 || dims[0] != unlimited) per *= len[k];
      }
      // One record at a time, of a size a run's file can have, and no more
      // records than the run has steps (the caller refuses a file with more).
      const bool records = nd > 0 && dims[0] == unlimited;
      if (!ok || per > (size_t{1} << 28) || (records && len[0] > max_records)) continue;
      const size_t n = records ? len[0] : 1;
      if (records) count[0] = 1;
      buf.resize(std::max<size_t>(per, 1));
      for (size_t r = 0; r < n; ++r) {
        if (records) start[0] = r;
        (void)nc_get_vara_double(nc, v, start, count, buf.data());
      }
    }
    nc_close(nc);
    ::_exit(0);
  }
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + wait_limit;
  bool waited_out = false;
  for (auto nap = std::chrono::microseconds(200);;) {
    const pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (got == 0 && std::chrono::steady_clock::now() >= until) {  // stuck without using the processor
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
      waited_out = true;
      break;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(20000));
  }
  if (!waited_out && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
  if (waited_out || (WIFSIGNALED(st) && WTERMSIG(st) == SIGXCPU))
    why = "the HDF5 library does not finish reading it";
  else
    why = WIFSIGNALED(st) ? "the HDF5 library fails on it (signal " + std::to_string(WTERMSIG(st)) + ")"
                          : std::string("the HDF5 library fails on it");
  return false;
}

// A file opened for reading, closed when it goes.
struct Reader {
  int nc = -1;
  std::string file;
  // This run's own file.
  explicit Reader(const std::string& f) : file(f) { open(); }
  // A file handed over to be continued, of at most `max_records` steps: read
  // first by a child process.
  Reader(const std::string& f, size_t max_records) : file(f) {
    std::string why;
    if (!reads_in_a_child(f, max_records, why)) throw InputError(f + ": cannot be continued: it is damaged: " + why);
    open();
  }
  void open() {
    const std::string& f = file;
    const int st = nc_open(f.c_str(), NC_NOWRITE, &nc);
    if (st != NC_NOERR)
      throw InputError(f + ": cannot be continued: it does not open as a NetCDF file (" + nc_strerror(st) + ")");
  }
  ~Reader() {
    if (nc >= 0) nc_close(nc);
  }
  int var(const std::string& name) const {
    int id = -1;
    if (nc_inq_varid(nc, name.c_str(), &id) != NC_NOERR)
      throw InputError(file + ": cannot be continued: it has no variable " + name);
    return id;
  }
};

// The run a file was written by must be this one: parameters, seed, fields.
void check_same_run(int nc, const std::string& F, const NetcdfRun& r) {
  auto refuse = [&](const std::string& why) { throw InputError(F + ": cannot be continued: " + why); };
  double v = 0;
  if (!get_number(nc, "seed", v)) refuse("it has no seed attribute (not a plasmosim run's file)");
  unsigned long long seed = 0;
  nc_get_att_ulonglong(nc, NC_GLOBAL, "seed", &seed);
  if (seed != r.seed) refuse("it is of seed " + std::to_string(seed) + ", this run of seed " + std::to_string(r.seed));
  if (r.params)
    for (const ParamEntry& e : r.params->entries) {
      if (!get_number(nc, e.name, v)) refuse("it has no parameter " + e.name);
      const double want = e.is_int ? e.value : static_cast<double>(static_cast<float>(e.value));
      if (v != want) refuse("parameter " + e.name + " differs from this run's");
    }
  if (!get_number(nc, "fields_every", v) || static_cast<int32_t>(v) != r.fields_every)
    refuse("it was written with other --fields-every");
}

// What a file of the run holds: at most `max_records` steps, the records
// one number a step and the fields (every `fields_every` steps, 0: none)
// on the lattice of `N` x `N` sites with its classes and types.
struct Shape {
  size_t max_records = 0, N = 0, nclas = 0, ntypes = 0, nsubs = 0;
  int32_t fields_every = 0;
};

// Every variable read from a file has the shape this run writes: a damaged
// file's other sizes and shapes would make the reads allocate what the run
// never needs or overrun their buffers.
void check_shapes(const Reader& in, int d_time, size_t len, const Shape& sh) {
  auto refuse = [&](const std::string& why) { throw InputError(in.file + ": cannot be continued: " + why); };
  if (len > sh.max_records)
    refuse("its time dimension holds " + std::to_string(len) + " steps, more than the run's " +
           std::to_string(sh.max_records - 1));
  auto shaped = [&](const std::string& name, std::vector<size_t> dims) {
    const int id = in.var(name);
    int nd = -1;
    std::vector<int> ids(dims.size() + 1);
    if (nc_inq_varndims(in.nc, id, &nd) != NC_NOERR || nd != static_cast<int>(dims.size()) ||
        nc_inq_vardimid(in.nc, id, ids.data()) != NC_NOERR || ids[0] != d_time)
      refuse("its " + name + " is not of this run's shape");
    for (size_t k = 1; k < dims.size(); ++k) {
      size_t l = 0;
      if (nc_inq_dimlen(in.nc, ids[k], &l) != NC_NOERR || l != dims[k])
        refuse("its " + name + " is not of this run's shape");
    }
  };
  for (const char* name : {"time", "step"}) shaped(name, {len});
  for (int k = 0; k < kIntRecords; ++k) shaped(int_record_name(k), {len});
  for (size_t k = 0; k <= sh.nsubs; ++k) shaped("Ctot" + std::to_string(k), {len});
  if (sh.fields_every > 0) {
    shaped("glucose", {len, sh.N, sh.N});
    shaped("lactate", {len, sh.N, sh.N});
    shaped("free_parasites", {len, sh.nclas, sh.N, sh.N});
    shaped("cells", {len, sh.ntypes, sh.N, sh.N});
    shaped("infected_cells", {len, static_cast<size_t>(kStageClasses), sh.N, sh.N});
  }
}

// The steps a file holds, in its order; with `sh`, a file handed over is
// first checked to have this run's shapes.
std::vector<int32_t> steps_of(const Reader& in, const Shape* sh = nullptr) {
  int d_time = -1;
  size_t len = 0;
  if (nc_inq_dimid(in.nc, "time", &d_time) != NC_NOERR || nc_inq_dimlen(in.nc, d_time, &len) != NC_NOERR)
    throw InputError(in.file + ": cannot be continued: it has no time dimension");
  if (sh) check_shapes(in, d_time, len, *sh);
  std::vector<int32_t> steps(len);
  if (len > 0 && nc_get_var_int(in.nc, in.var("step"), steps.data()) != NC_NOERR)
    throw InputError(in.file + ": cannot be continued: its steps do not read");
  return steps;
}

Shape shape_of(const State& S, const NetcdfRun& r) {
  Shape sh;
  sh.max_records = static_cast<size_t>(std::max(S.Npas, 0)) + 1;
  sh.N = static_cast<size_t>(S.Ngrid);
  sh.nclas = static_cast<size_t>(S.Nclas);
  sh.ntypes = static_cast<size_t>(S.Nfase) + 1;
  sh.nsubs = static_cast<size_t>(S.Nsubs);
  sh.fields_every = r.fields_every;
  return sh;
}

// The record at index `at` must be the state's.
void check_record(const Reader& in, size_t at, const State& S) {
  auto refuse = [&](const std::string& what) {
    throw InputError(in.file + ": cannot be continued: its record of step " + std::to_string(S.step) +
                     " is not the checkpoint's (" + what + ")");
  };
  const size_t st[1] = {at}, one[1] = {1};
  for (int k = 0; k < kIntRecords; ++k) {
    int32_t x = 0;
    if (nc_get_vara_int(in.nc, in.var(int_record_name(k)), st, one, &x) != NC_NOERR || x != int_record(S, k))
      refuse(int_record_name(k));
  }
  for (int k = 0; k <= S.Nsubs; ++k) {
    double x = 0;
    if (nc_get_vara_double(in.nc, in.var("Ctot" + std::to_string(k)), st, one, &x) != NC_NOERR || x != S.Ctot[k])
      refuse("Ctot" + std::to_string(k));
  }
}

}  // namespace

std::vector<std::pair<int32_t, std::string>> NetcdfWriter::pieces(const std::string& path) {
  std::vector<std::pair<int32_t, std::string>> out;
  const std::string prefix = fs::path(part_path(path)).filename().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_of(path), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    out.emplace_back(std::stoi(digits), piece_path(path, std::stoi(digits)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void NetcdfWriter::on_setup(const State& S) {
  bg_.check();
  if (!r_.resume) return;
  drop_stale_temporaries();
  set_shape(S);
  resumed_step_ = S.step;
  const std::string part = part_path(r_.path);
  std::error_code ec;
  if (!take_over_pieces(S)) {
    const std::string from = fs::exists(part, ec) ? part : fs::exists(r_.path, ec) ? r_.path : std::string();
    if (from.empty()) {
      // Nothing to continue: the file starts at the step after the checkpoint's.
      create(part);
    } else {
      take_over(S, from);
    }
    // Pieces of another start hold nothing of this file.
    for (const auto& [step, p] : pieces(r_.path)) fs::remove(p, ec);
  }
  start_writing();
}

bool NetcdfWriter::take_over_pieces(const State& S) {
  const auto all = pieces(r_.path);
  bool there = false;
  for (const auto& pc : all) there = there || pc.first == S.step;
  if (!there) return false;
  // The pieces up to the checkpoint's step follow one another from step 0.
  std::vector<std::string> keep;
  int32_t next = 0;
  for (const auto& [step, p] : all) {
    if (step > S.step) break;
    const Shape sh = shape_of(S, r_);
    Reader in(p, sh.max_records);
    check_same_run(in.nc, p, r_);
    const std::vector<int32_t> steps = steps_of(in, &sh);
    for (int32_t s : steps) {
      if (s != next)
        throw InputError(p + ": cannot be continued: it holds step " + std::to_string(s) + " where step " +
                         std::to_string(next) + " should follow");
      ++next;
    }
    if (next != step + 1)
      throw InputError(p + ": cannot be continued: it does not end with step " + std::to_string(step));
    if (step == S.step) check_record(in, steps.size() - 1, S);
    keep.push_back(p);
  }
  // What was written after the checkpoint is written again.
  std::error_code ec;
  for (const auto& [step, p] : all)
    if (step > S.step) fs::remove(p, ec);
  pieces_ = keep;
  create(part_path(r_.path));
  return true;
}

void NetcdfWriter::take_over(const State& S, const std::string& from) {
  Reader in(from, static_cast<size_t>(std::max(S.Npas, 0)) + 1);
  const std::string& F = from;
  auto refuse = [&](const std::string& why) { throw InputError(F + ": cannot be continued: " + why); };
  check_same_run(in.nc, F, r_);

  // The record of the checkpoint's step, which must be the state's.
  const Shape sh = shape_of(S, r_);
  const std::vector<int32_t> steps = steps_of(in, &sh);
  const size_t len = steps.size();
  size_t at = len;
  for (size_t k = 0; k < len; ++k) {
    if (k > 0 && steps[k] != steps[k - 1] + 1) break;  // past what a killed run got onto the disk
    if (steps[k] == S.step) at = k;
  }
  if (at == len) refuse("it holds no record of step " + std::to_string(S.step) + ", the checkpoint's");
  check_record(in, at, S);

  // Its records and fields up to that step into a new file, which then
  // takes the place of FILE.part.
  const std::string part = part_path(r_.path);
  create(temporary_path(part));
  append(in.nc, F, at + 1, steps);
  NC_DO(work_, "write the file", nc_sync(nc_));
  move_file_into_place(work_, part);
  work_ = part;
}

void NetcdfWriter::append(int in, const std::string& from, size_t n, const std::vector<int32_t>& steps) {
  if (n == 0) return;
  auto refuse = [&](const std::string& why) { throw InputError(from + ": cannot be continued: " + why); };
  auto var = [&](const std::string& name) {
    int id = -1;
    if (nc_inq_varid(in, name.c_str(), &id) != NC_NOERR) refuse("it has no variable " + name);
    return id;
  };
  const std::string& f = work_;
  const size_t st0[1] = {0}, cnt[1] = {n}, to0[1] = {next_};
  std::vector<double> d(n);
  std::vector<int32_t> iv(n);
  auto copy_int = [&](const std::string& name, int to) {
    if (nc_get_vara_int(in, var(name), st0, cnt, iv.data()) != NC_NOERR) refuse("its " + name + " does not read");
    NC_DO(f, "write a record", nc_put_vara_int(nc_, to, to0, cnt, iv.data()));
  };
  auto copy_double = [&](const std::string& name, int to) {
    if (nc_get_vara_double(in, var(name), st0, cnt, d.data()) != NC_NOERR) refuse("its " + name + " does not read");
    NC_DO(f, "write a record", nc_put_vara_double(nc_, to, to0, cnt, d.data()));
  };
  copy_double("time", v_time_);
  copy_int("step", v_step_);
  for (int k = 0; k < kIntRecords; ++k) copy_int(int_record_name(k), v_rec_[static_cast<size_t>(k)]);
  for (int k = 0; k <= nsubs_; ++k)
    copy_double("Ctot" + std::to_string(k), v_rec_[static_cast<size_t>(kIntRecords) + static_cast<size_t>(k)]);
  if (r_.fields_every > 0) {
    const size_t N = static_cast<size_t>(ngrid_);
    for (size_t k = 0; k < n; ++k) {
      if (steps[k] % r_.fields_every != 0) continue;
      const size_t st[4] = {k, 0, 0, 0}, to[4] = {next_ + k, 0, 0, 0};
      auto copy_field = [&](const char* name, int v, size_t cats, bool integer, int64_t planes = -1) {
        const size_t c3[3] = {1, N, N}, c4[4] = {1, cats, N, N};
        const size_t* c = cats == 0 ? c3 : c4;
        const size_t m = N * N * (cats == 0 ? 1 : cats);
        if (integer) {
          ibuf_.resize(m);
          if (nc_get_vara_int(in, var(name), st, c, ibuf_.data()) != NC_NOERR)
            refuse(std::string("its ") + name + " does not read");
          if (planes >= 0)
            put_planes(planes, next_ + k, ibuf_.data(), cats, sizeof(int32_t));
          else
            NC_DO(f, "write the lattice fields", nc_put_vara_int(nc_, v, to, c, ibuf_.data()));
        } else {
          dbuf_.resize(m);
          if (nc_get_vara_double(in, var(name), st, c, dbuf_.data()) != NC_NOERR)
            refuse(std::string("its ") + name + " does not read");
          if (planes >= 0)
            put_planes(planes, next_ + k, dbuf_.data(), cats, sizeof(double));
          else
            NC_DO(f, "write the lattice fields", nc_put_vara_double(nc_, v, to, c, dbuf_.data()));
        }
      };
      copy_field("glucose", v_glucose_, 0, false);
      copy_field("lactate", v_lactate_, 0, false);
      copy_field("free_parasites", v_parasites_, static_cast<size_t>(nclas_), false, h5_parasites_);
      copy_field("cells", v_cells_, static_cast<size_t>(ntypes_), true, h5_cells_);
      copy_field("infected_cells", v_infected_, kStageClasses, true, h5_infected_);
    }
  }
  next_ += n;
}

// On the writing thread: FILE.part, which ends with the step of a
// checkpoint, is closed, put on the disk and kept as the piece of that
// step; the steps after it go to a new FILE.part.
void NetcdfWriter::close_piece(int32_t step) {
  const int nc = nc_;
  nc_ = -1;
  h5_parasites_ = h5_cells_ = h5_infected_ = -1;
  NC_DO(work_, "close the file", nc_close(nc));
  const std::string piece = piece_path(r_.path, step);
  move_file_into_place(work_, piece);
  pieces_.push_back(piece);
  create(part_path(r_.path));
  next_ = 0;
}

// At the end: the pieces and the last FILE.part, one after the other, into
// one file (a temporary of FILE).  The pieces stay until FILE is in place.
void NetcdfWriter::join_pieces() {
  const int nc = nc_;
  nc_ = -1;
  h5_parasites_ = h5_cells_ = h5_infected_ = -1;
  const std::string last = work_;
  NC_DO(last, "close the file", nc_close(nc));
  create(temporary_path(r_.path));
  next_ = 0;
  std::vector<std::string> all = pieces_;
  all.push_back(last);
  for (const std::string& p : all) {
    try {
      Reader in(p);
      const std::vector<int32_t> steps = steps_of(in);
      append(in.nc, p, steps.size(), steps);
    } catch (const InputError& e) {
      throw OutputError(std::string(e.what()) + " (joining the pieces of the file)");
    }
  }
}

// What a killed writer of this file on this machine left while joining or
// continuing it.
void NetcdfWriter::drop_stale_temporaries() {
  remove_stale_temporaries(r_.path);
  remove_stale_temporaries(part_path(r_.path));
}

}  // namespace plasmosim
