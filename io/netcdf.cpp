#include "io/netcdf.h"

#include <fcntl.h>
#include <hdf5.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "io/atomic_file.h"
#include "io/deflate.h"
#include "io/manifest.h"
#include "model/errors.h"

namespace plasmosim {

namespace {

namespace fs = std::filesystem;

// The records along `time` are stored kRecordChunk steps to a chunk, the
// fields one class or type of one step to a chunk.
constexpr int kDeflateLevel = 1;
constexpr size_t kRecordChunk = 512;

// The integer records of the CSV, in its order, then the totals.
constexpr int kIntRecords = 10;  // Npt, Ninft, Nfreep, Iperci, Iperc0..5

std::string int_record_name(int k) {
  static const char* names[] = {"Npt", "Ninft", "Nfreep", "Iperci"};
  return k < 4 ? names[k] : "Iperc" + std::to_string(k - 4);
}

int32_t int_record(const State& S, int k) {
  switch (k) {
    case 0: return S.Npt;
    case 1: return S.Ninft;
    case 2: return S.Nfreep;
    case 3: return S.Iperci;
    default: return S.Iperc[k - 4];
  }
}

std::string int_record_meaning(int k) {
  switch (k) {
    case 0: return "live erythrocytes";
    case 1: return "infected erythrocytes";
    case 2: return "free parasites";
    case 3: return "parasitaemia (parts per 10000)";
    case 4: return "uninfected erythrocytes (parts per 10000)";
    default: return "infected erythrocytes in phase " + std::to_string(k - 4) + " (parts per 10000)";
  }
}

std::string dir_of(const std::string& path) {
  const fs::path p = fs::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

// The NetCDF library's answer as an error naming the file; the system's
// reason too when the call set errno (a full disk, a file too large).
[[noreturn]] void fail(const std::string& file, const char* what, int status, int err) {
  std::string m = file + ": cannot " + what + ": " + nc_strerror(status);
  if (err != 0) m += std::string(" (") + std::strerror(err) + ")";
  throw OutputError(m);
}

#define NC_DO(file, what, call)                       \
  do {                                                \
    errno = 0;                                        \
    const int st_ = (call);                           \
    const int err_ = errno;                           \
    if (st_ != NC_NOERR) fail(file, what, st_, err_); \
  } while (0)

void put_text(int nc, int var, const std::string& name, const std::string& value, const std::string& file) {
  NC_DO(file, "write an attribute", nc_put_att_text(nc, var, name.c_str(), value.size(), value.c_str()));
}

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

[[noreturn]] void fail_hdf5(const std::string& file, const char* what, int err) {
  std::string m = file + ": cannot " + what + ": the HDF5 library failed";
  if (err != 0) m += std::string(" (") + std::strerror(err) + ")";
  throw OutputError(m);
}

// The HDF5 dataset under the NetCDF variable `name` of the open `file`, when
// it is chunked one plane (y, x) at a time and deflated, nothing else: its
// chunks can then be written deflated by the writer itself.  -1 otherwise.
int64_t deflated_planes(const std::string& file, const std::string& name, hsize_t N) {
  static_assert(sizeof(hid_t) == sizeof(int64_t));
  const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET);
  if (n <= 0) return -1;
  std::vector<hid_t> ids(static_cast<size_t>(n));
  const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_DATASET, static_cast<size_t>(n), ids.data());
  auto name_of = [](auto get, hid_t id) {
    const ssize_t len = get(id, nullptr, 0);
    if (len <= 0) return std::string();
    std::string out(static_cast<size_t>(len) + 1, '\0');
    if (get(id, out.data(), out.size()) != len) return std::string();
    out.resize(static_cast<size_t>(len));
    return out;
  };
  for (ssize_t k = 0; k < got; ++k) {
    const hid_t d = ids[static_cast<size_t>(k)];
    if (name_of(H5Iget_name, d) != "/" + name) continue;
    const hid_t fid = H5Iget_file_id(d);
    if (fid < 0) continue;
    const std::string f = name_of(H5Fget_name, fid);
    H5Fclose(fid);
    if (f != file) continue;
    const hid_t plist = H5Dget_create_plist(d);
    if (plist < 0) return -1;
    hsize_t chunk[4] = {};
    unsigned flags = 0, cd[4] = {};
    size_t ncd = 4;
    const bool planes = H5Pget_layout(plist) == H5D_CHUNKED && H5Pget_chunk(plist, 4, chunk) == 4 && chunk[0] == 1 &&
                        chunk[1] == 1 && chunk[2] == N && chunk[3] == N && H5Pget_nfilters(plist) == 1 &&
                        H5Pget_filter2(plist, 0, &flags, &ncd, cd, 0, nullptr, nullptr) == H5Z_FILTER_DEFLATE;
    H5Pclose(plist);
    return planes ? d : -1;
  }
  return -1;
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

}  // namespace

void infected_by_stage_class(const State& S, std::vector<int32_t>& out) {
  const size_t n = static_cast<size_t>(S.sites());
  out.assign(n * kStageClasses, 0);
  const int32_t used = S.records_in_use();
  for (int32_t r = 1; r <= used; ++r) {
    const int32_t* rec = &S.Ind[static_cast<size_t>(r - 1) * kRecFields];
    const int32_t hinf = rec[kHinf - 1];
    if (rec[kAlive - 1] == 0 || rec[kType - 1] == 0 || hinf < 1) continue;
    const int32_t c = std::min((hinf - 1) / kStageClassWidth, kStageClasses - 1);
    out[static_cast<size_t>(c) * n + static_cast<size_t>(S.site(rec[kIx - 1], rec[kIy - 1]))] += 1;
  }
}

// A snapshot's copy of the fields.
struct NetcdfWriter::Snapshot {
  std::vector<double> planes;     // glucose, lactate, then the parasite classes, n values each
  std::vector<int32_t> cells;     // by type, n values each
  std::vector<int32_t> infected;  // class * n + site of every live infected cell
};

// A step handed to the writing thread.
struct NetcdfWriter::Record {
  int32_t step = 0;
  int32_t ints[kIntRecords] = {};
  std::vector<double> ctot;          // Ctot0..Nsubs
  const Snapshot* fields = nullptr;  // at a snapshot step
  bool piece = false;                // a checkpoint's step: the piece ends here
};

// The steps and snapshots handed over, used in turn; each one's `job` is
// the writing thread's job that last wrote it (0: none).
struct NetcdfWriter::Slots {
  static constexpr size_t kRecords = 256, kSnapshots = 2;
  Record records[kRecords];
  uint64_t record_job[kRecords] = {};
  Snapshot snapshots[kSnapshots];
  uint64_t snapshot_job[kSnapshots] = {};
  size_t next_record = 0, next_snapshot = 0;
};

NetcdfWriter::NetcdfWriter(NetcdfRun r)
    : r_(std::move(r)), slots_(std::make_unique<Slots>()), bg_(r_.path, Slots::kRecords) {
  // A file whose writing failed (a full disk) cannot be closed cleanly; the
  // HDF5 library's own clean-up at exit would try again and crash.  The
  // writer closes what it opened itself.
  static const bool once = [] { return H5dont_atexit() >= 0; }();
  (void)once;
  std::error_code ec;
  if (!r_.resume && fs::exists(r_.path, ec))
    throw InputError(r_.path +
                     ": the file exists (a finished run's NetCDF file is not overwritten); remove it or "
                     "choose another name");
}

NetcdfWriter::~NetcdfWriter() {
  if (forked_copy()) return;  // the file and the thread are the parent's
  try {
    bg_.close();
  } catch (const OutputError&) {
    // The run has met it already, or ends without its end.
  }
  if (nc_ >= 0) nc_close(nc_);  // a run that did not end leaves FILE.part
}

bool NetcdfWriter::forked_copy() const { return bg_.forked_copy(); }

void NetcdfWriter::set_shape(const State& S) {
  nsubs_ = S.Nsubs;
  ngrid_ = S.Ngrid;
  nclas_ = S.Nclas;
  ntypes_ = S.Nfase + 1;
}

void NetcdfWriter::create(const std::string& file) {
  work_ = file;
  const std::string& f = work_;
  NC_DO(f, "create the NetCDF file", nc_create(f.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc_));
  int d_time, d_x = -1, d_y = -1, d_class = -1, d_type = -1, d_stage = -1;
  NC_DO(f, "define a dimension", nc_def_dim(nc_, "time", NC_UNLIMITED, &d_time));
  const bool fields = r_.fields_every > 0;
  const size_t N = static_cast<size_t>(ngrid_);
  if (fields) {
    NC_DO(f, "define a dimension", nc_def_dim(nc_, "y", N, &d_y));
    NC_DO(f, "define a dimension", nc_def_dim(nc_, "x", N, &d_x));
    NC_DO(f, "define a dimension", nc_def_dim(nc_, "parasite_class", static_cast<size_t>(nclas_), &d_class));
    NC_DO(f, "define a dimension", nc_def_dim(nc_, "cell_type", static_cast<size_t>(ntypes_), &d_type));
    NC_DO(f, "define a dimension", nc_def_dim(nc_, "stage_class", kStageClasses, &d_stage));
  }

  auto def = [&](const std::string& name, nc_type t, std::vector<int> dims, const std::string& long_name,
                 const std::string& units) {
    int v;
    NC_DO(f, "define a variable", nc_def_var(nc_, name.c_str(), t, static_cast<int>(dims.size()), dims.data(), &v));
    if (dims.size() > 0 && dims[0] == d_time) {
      std::vector<size_t> chunk;
      for (size_t k = 0; k < dims.size(); ++k) {
        size_t len = 0;
        nc_inq_dimlen(nc_, dims[k], &len);
        chunk.push_back(k + 2 < dims.size() ? 1 : len);
      }
      if (dims.size() == 1) chunk[0] = kRecordChunk;
      NC_DO(f, "define a variable", nc_def_var_chunking(nc_, v, NC_CHUNKED, chunk.data()));
      // The records at level 1 with shuffle.  The counts of the fields
      // (free parasites, cells, infected cells: nearly all 0) at the run's
      // level, without shuffle (it does not make them smaller); glucose and
      // lactate from level 2 on, with shuffle (deflate only halves them, at
      // ten times the cost of level 1 on the counts).
      const bool field = dims.size() > 1;
      const bool real_field = field && dims.size() == 3;
      const int level = !field ? kDeflateLevel : real_field && r_.fields_deflate < 2 ? 0 : r_.fields_deflate;
      const int shuffle = !field || real_field;
      if (level > 0) NC_DO(f, "define a variable", nc_def_var_deflate(nc_, v, shuffle, 1, level));
    }
    put_text(nc_, v, "long_name", long_name, f);
    if (!units.empty()) put_text(nc_, v, "units", units, f);
    return v;
  };

  v_time_ = def("time", NC_DOUBLE, {d_time}, "time since the culture started", "hours");
  put_text(nc_, v_time_, "standard_name", "time", f);
  put_text(nc_, v_time_, "axis", "T", f);
  v_step_ = def("step", NC_INT, {d_time}, "step", "1");
  v_rec_.clear();
  for (int k = 0; k < kIntRecords; ++k)
    v_rec_.push_back(def(int_record_name(k), NC_INT, {d_time}, int_record_meaning(k), "1"));
  for (int k = 0; k <= nsubs_; ++k) {
    std::string meaning = "total of medium field " + std::to_string(k);
    if (k >= 1 && k <= nclas_) meaning = "total free parasites of class " + std::to_string(k);
    if (k == nclas_ + 1) meaning = "total glucose";
    if (k == nclas_ + 2) meaning = "total lactate";
    v_rec_.push_back(def("Ctot" + std::to_string(k), NC_DOUBLE, {d_time}, meaning, ""));
  }
  for (int v : v_rec_) put_text(nc_, v, "coordinates", "step", f);

  if (fields) {
    const int vx = def("x", NC_INT, {d_x}, "lattice column i", "1");
    put_text(nc_, vx, "axis", "X", f);
    const int vy = def("y", NC_INT, {d_y}, "lattice row j", "1");
    put_text(nc_, vy, "axis", "Y", f);
    const int vc = def("parasite_class", NC_INT, {d_class}, "age class of the free parasites (medium field)", "1");
    const int vt = def("cell_type", NC_INT, {d_type}, "erythrocyte type: 0 uninfected, k infected in phase k", "1");
    const int vs =
        def("stage_class", NC_INT, {d_stage},
            "first stage of the class (steps since infection; " + std::to_string(kStageClassWidth) + " stages a class)",
            "1");
    v_glucose_ = def("glucose", NC_DOUBLE, {d_time, d_y, d_x}, "glucose per site", "");
    v_lactate_ = def("lactate", NC_DOUBLE, {d_time, d_y, d_x}, "lactate per site", "");
    v_parasites_ =
        def("free_parasites", NC_DOUBLE, {d_time, d_class, d_y, d_x}, "free parasites per site by class", "");
    v_cells_ = def("cells", NC_INT, {d_time, d_type, d_y, d_x}, "erythrocytes per site by type", "1");
    v_infected_ = def("infected_cells", NC_INT, {d_time, d_stage, d_y, d_x},
                      "infected erythrocytes per site by stage class", "1");
    // The steps between the snapshots read as the fill value: NaN, and -1
    // for the counts.
    const double dfill = std::nan("");
    const int ifill = -1;
    for (int v : {v_glucose_, v_lactate_, v_parasites_})
      NC_DO(f, "define a variable", nc_def_var_fill(nc_, v, 0, &dfill));
    for (int v : {v_cells_, v_infected_}) NC_DO(f, "define a variable", nc_def_var_fill(nc_, v, 0, &ifill));
    // Each chunk of a field is written whole, once: stored as it is, it
    // goes from the buffer to the file with no copy into a cache.
    if (r_.fields_deflate < 2)
      for (int v : {v_glucose_, v_lactate_}) NC_DO(f, "define a variable", nc_set_var_chunk_cache(nc_, v, 0, 0, 0.75f));
    if (r_.fields_deflate == 0)
      for (int v : {v_parasites_, v_cells_, v_infected_})
        NC_DO(f, "define a variable", nc_set_var_chunk_cache(nc_, v, 0, 0, 0.75f));
    for (int v : {v_glucose_, v_lactate_, v_parasites_, v_cells_, v_infected_}) {
      put_text(nc_, v, "coordinates", "step", f);
      put_text(nc_, v, "comment",
               "written every " + std::to_string(r_.fields_every) + " steps; the steps between hold the fill value", f);
    }
    NC_DO(f, "write the file", nc_enddef(nc_));
    std::vector<int32_t> idx(std::max<size_t>(N, kStageClasses));
    for (size_t k = 0; k < idx.size(); ++k) idx[k] = static_cast<int32_t>(k + 1);
    NC_DO(f, "write the file", nc_put_var_int(nc_, vx, idx.data()));
    NC_DO(f, "write the file", nc_put_var_int(nc_, vy, idx.data()));
    NC_DO(f, "write the file", nc_put_var_int(nc_, vc, idx.data()));
    for (int k = 0; k < ntypes_; ++k) idx[static_cast<size_t>(k)] = k;
    NC_DO(f, "write the file", nc_put_var_int(nc_, vt, idx.data()));
    for (int k = 0; k < kStageClasses; ++k) idx[static_cast<size_t>(k)] = k * kStageClassWidth + 1;
    NC_DO(f, "write the file", nc_put_var_int(nc_, vs, idx.data()));
  }

  // Global attributes.
  const BuildInfo& b = r_.build ? *r_.build : build_info();
  put_text(nc_, NC_GLOBAL, "Conventions", "CF-1.8", f);
  put_text(nc_, NC_GLOBAL, "title", "plasmosim run of " + r_.param_file, f);
  put_text(nc_, NC_GLOBAL, "source", "plasmosim " + b.version, f);
  std::string cmd;
  for (const auto& a : r_.command_line) cmd += (cmd.empty() ? "" : " ") + a;
  put_text(nc_, NC_GLOBAL, "history", r_.start_time + " " + cmd, f);
  put_text(nc_, NC_GLOBAL, "parameter_file", r_.param_file, f);
  if (r_.params) {
    for (const ParamEntry& e : r_.params->entries) {
      if (e.is_int) {
        const int v = static_cast<int>(e.value);
        NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, e.name.c_str(), NC_INT, 1, &v));
      } else {
        const float v = static_cast<float>(e.value);
        NC_DO(f, "write an attribute", nc_put_att_float(nc_, NC_GLOBAL, e.name.c_str(), NC_FLOAT, 1, &v));
      }
    }
    const Params& p = r_.params->p;
    const int derived[] = {p.Nsubs, p.Maxage[0], p.Nclas + 1, p.Nclas + 2};
    const char* dnames[] = {"Nsubs", "Maxage", "glucose_field", "lactate_field"};
    for (int k = 0; k < 4; ++k)
      NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, dnames[k], NC_INT, 1, &derived[k]));
  }
  std::string ov;
  for (const auto& [n, v] : r_.overrides) ov += (ov.empty() ? "" : " ") + n + "=" + v;
  put_text(nc_, NC_GLOBAL, "overrides", ov, f);
  const unsigned long long seed = r_.seed;
  NC_DO(f, "write an attribute", nc_put_att_ulonglong(nc_, NC_GLOBAL, "seed", NC_UINT64, 1, &seed));
  const int every = r_.fields_every;
  NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, "fields_every", NC_INT, 1, &every));
  const int deflate = r_.fields_deflate;
  NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, "fields_deflate", NC_INT, 1, &deflate));
  put_text(nc_, NC_GLOBAL, "version", b.version, f);
  put_text(nc_, NC_GLOBAL, "build_compiler", b.compiler, f);
  put_text(nc_, NC_GLOBAL, "build_flags", b.flags, f);
  put_text(nc_, NC_GLOBAL, "build_type", b.build_type, f);
  put_text(nc_, NC_GLOBAL, "build_git_commit", b.git_commit, f);
  put_text(nc_, NC_GLOBAL, "start_time", r_.start_time, f);
  if (r_.resume && !r_.resumed_from.empty()) {
    put_text(nc_, NC_GLOBAL, "resumed_from", r_.resumed_from, f);
    const int st = resumed_step_;
    NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, "resumed_step", NC_INT, 1, &st));
  }
  for (const auto& [n, v] : r_.attributes) put_text(nc_, NC_GLOBAL, n, v, f);
  NC_DO(f, "write the file", nc_enddef(nc_));
  next_ = 0;
  // The counts are deflated here, plane by plane, and their chunks written
  // as they are.
  h5_parasites_ = h5_cells_ = h5_infected_ = -1;
  if (fields && r_.fields_deflate > 0) {
    h5_parasites_ = deflated_planes(f, "free_parasites", N);
    h5_cells_ = deflated_planes(f, "cells", N);
    h5_infected_ = deflated_planes(f, "infected_cells", N);
  }
}

void NetcdfWriter::put_planes(int64_t dataset, size_t record, const void* data, size_t planes, size_t size,
                              const int32_t* at, size_t count) {
  const std::string& f = work_;
  const hsize_t N = static_cast<hsize_t>(ngrid_);
  const size_t n = static_cast<size_t>(N * N);
  const size_t bytes = n * size;
  const hid_t d = dataset;
  hsize_t dims[4] = {};
  const hid_t space = H5Dget_space(d);
  if (space < 0) fail_hdf5(f, "write the lattice fields", 0);
  const int nd = H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sclose(space);
  if (nd != 4) fail_hdf5(f, "write the lattice fields", 0);
  if (dims[0] < record + 1) {
    dims[0] = record + 1;
    errno = 0;
    if (H5Dset_extent(d, dims) < 0) fail_hdf5(f, "write the lattice fields", errno);
  }
  const int32_t* const end = at + count;
  for (size_t c = 0; c < planes; ++c) {
    const unsigned char* plane = static_cast<const unsigned char*>(data) + c * bytes;
    bool coded = false;
    if (at != nullptr) {
      // Only the listed values of this plane can be other than 0.
      const int64_t base = static_cast<int64_t>(c * n);
      const int32_t* last = at;
      while (last != end && *last < base + static_cast<int64_t>(n)) ++last;
      coded = deflate_sparse_at(plane, bytes, size, at, static_cast<size_t>(last - at), base, chunk_);
      at = last;
    }
    if (!coded && !deflate_chunk(plane, bytes, r_.fields_deflate, chunk_))
      throw OutputError(f + ": cannot write the lattice fields: deflate failed");
    const hsize_t offset[4] = {record, c, 0, 0};
    errno = 0;
    if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, chunk_.size(), chunk_.data()) < 0)
      fail_hdf5(f, "write the lattice fields", errno);
  }
}

void NetcdfWriter::hand_over(const State& S, int32_t step) {
  const bool fields = r_.fields_every > 0 && step % r_.fields_every == 0;
  Slots& q = *slots_;
  // The slots are taken once the jobs that last wrote them have run.
  const size_t at = q.next_record;
  bg_.wait(q.record_job[at]);
  Record& rec = q.records[at];
  Snapshot* snap = nullptr;
  if (fields) {
    bg_.wait(q.snapshot_job[q.next_snapshot]);
    snap = &q.snapshots[q.next_snapshot];
  }
  rec.step = step;
  rec.fields = snap;
  rec.piece = r_.sync_every > 0 && step % r_.sync_every == 0;
  for (int k = 0; k < kIntRecords; ++k) rec.ints[k] = int_record(S, k);
  rec.ctot.assign(S.Ctot.begin(), S.Ctot.begin() + nsubs_ + 1);
  if (snap) {
    const size_t n = static_cast<size_t>(S.sites());
    snap->planes.resize(static_cast<size_t>(nclas_ + 2) * n);
    std::memcpy(&snap->planes[0], S.plane[nclas_ + 1], n * sizeof(double));
    std::memcpy(&snap->planes[n], S.plane[nclas_ + 2], n * sizeof(double));
    for (int k = 1; k <= nclas_; ++k)
      std::memcpy(&snap->planes[static_cast<size_t>(k + 1) * n], S.plane[k], n * sizeof(double));
    snap->cells.resize(static_cast<size_t>(ntypes_) * n);
    // One pass over the counts by site, each type to its own plane.
    const int32_t* nocu = S.Nocu.data();
    int32_t* out = snap->cells.data();
    for (size_t s = 0; s < n; ++s)
      for (int t = 0; t < ntypes_; ++t) out[static_cast<size_t>(t) * n + s] = nocu[s * 6 + static_cast<size_t>(t)];
    snap->infected.clear();
    const int32_t used = S.records_in_use();
    for (int32_t r = 1; r <= used; ++r) {
      const int32_t* rec = &S.Ind[static_cast<size_t>(r - 1) * kRecFields];
      const int32_t hinf = rec[kHinf - 1];
      if (rec[kAlive - 1] == 0 || rec[kType - 1] == 0 || hinf < 1) continue;
      const int32_t c = std::min((hinf - 1) / kStageClassWidth, kStageClasses - 1);
      snap->infected.push_back(c * static_cast<int32_t>(n) + S.site(rec[kIx - 1], rec[kIy - 1]));
    }
  }
  const Record* r = &rec;
  const uint64_t job = bg_.submit([this, r] {
    write(*r);
    if (r->piece) close_piece(r->step);
  });
  q.record_job[at] = job;
  q.next_record = (at + 1) % Slots::kRecords;
  if (snap) {
    q.snapshot_job[q.next_snapshot] = job;
    q.next_snapshot = (q.next_snapshot + 1) % Slots::kSnapshots;
  }
  // A checkpoint follows: the piece that ends with this step is closed on
  // the disk first.
  if (rec.piece) bg_.wait(job);
}

void NetcdfWriter::write(const Record& rec) {
  const std::string& f = work_;
  const size_t start[1] = {next_}, count[1] = {1};
  const double hours = rec.step / 10.0;
  NC_DO(f, "write a record", nc_put_vara_double(nc_, v_time_, start, count, &hours));
  NC_DO(f, "write a record", nc_put_vara_int(nc_, v_step_, start, count, &rec.step));
  for (int k = 0; k < kIntRecords; ++k)
    NC_DO(f, "write a record", nc_put_vara_int(nc_, v_rec_[static_cast<size_t>(k)], start, count, &rec.ints[k]));
  for (int k = 0; k <= nsubs_; ++k)
    NC_DO(f, "write a record",
          nc_put_vara_double(nc_, v_rec_[static_cast<size_t>(kIntRecords + k)], start, count, &rec.ctot[k]));
  if (rec.fields) {
    const Snapshot& sn = *rec.fields;
    const size_t N = static_cast<size_t>(ngrid_);
    const size_t n = N * N;
    const size_t s3[3] = {next_, 0, 0}, c3[3] = {1, N, N};
    NC_DO(f, "write the lattice fields", nc_put_vara_double(nc_, v_glucose_, s3, c3, &sn.planes[0]));
    NC_DO(f, "write the lattice fields", nc_put_vara_double(nc_, v_lactate_, s3, c3, &sn.planes[n]));
    const size_t s4[4] = {next_, 0, 0, 0};
    size_t c4[4] = {1, static_cast<size_t>(nclas_), N, N};
    if (h5_parasites_ >= 0)
      put_planes(h5_parasites_, next_, &sn.planes[2 * n], static_cast<size_t>(nclas_), sizeof(double));
    else
      NC_DO(f, "write the lattice fields", nc_put_vara_double(nc_, v_parasites_, s4, c4, &sn.planes[2 * n]));
    c4[1] = static_cast<size_t>(ntypes_);
    if (h5_cells_ >= 0)
      put_planes(h5_cells_, next_, sn.cells.data(), static_cast<size_t>(ntypes_), sizeof(int32_t));
    else
      NC_DO(f, "write the lattice fields", nc_put_vara_int(nc_, v_cells_, s4, c4, sn.cells.data()));
    // The counts are kept all 0 between snapshots: only the entries of
    // this snapshot's cells are set, and set back after the write.
    counts_.resize(n * kStageClasses);
    for (int32_t x : sn.infected) counts_[static_cast<size_t>(x)] += 1;
    c4[1] = kStageClasses;
    try {
      if (h5_infected_ >= 0 && r_.fields_deflate != 1) {
        put_planes(h5_infected_, next_, counts_.data(), kStageClasses, sizeof(int32_t));
      } else if (h5_infected_ >= 0) {
        // The entries set, ascending and once each (a bit per entry, the
        // bits cleared as they are read), so that the planes' coding (the
        // sparse one of level 1) skips the zeros between them unread.
        marks_.resize((n * kStageClasses + 63) / 64);
        for (int32_t x : sn.infected) marks_[static_cast<size_t>(x) >> 6] |= uint64_t{1} << (x & 63);
        set_.clear();
        for (size_t w = 0; w < marks_.size(); ++w) {
          for (uint64_t m = marks_[w]; m != 0; m &= m - 1)
            set_.push_back(static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(m))));
          marks_[w] = 0;
        }
        put_planes(h5_infected_, next_, counts_.data(), kStageClasses, sizeof(int32_t), set_.data(), set_.size());
      } else {
        NC_DO(f, "write the lattice fields", nc_put_vara_int(nc_, v_infected_, s4, c4, counts_.data()));
      }
    } catch (...) {
      for (int32_t x : sn.infected) counts_[static_cast<size_t>(x)] = 0;
      throw;
    }
    for (int32_t x : sn.infected) counts_[static_cast<size_t>(x)] = 0;
  }
  ++next_;
}

// The writing thread's first job.
void NetcdfWriter::start_writing() {
  // The HDF5 library under NetCDF reports its errors on each thread's own
  // stack, printed unless the thread turns that off: the faults come back
  // through the NetCDF calls instead.
  bg_.submit([] { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); });
}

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

namespace {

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
    copy_double("Ctot" + std::to_string(k), v_rec_[static_cast<size_t>(kIntRecords + k)]);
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

void NetcdfWriter::on_start(const State& S) {
  bg_.check();
  if (r_.resume) return;
  drop_stale_temporaries();
  set_shape(S);
  create(part_path(r_.path));
  start_writing();
  hand_over(S, 0);
}

void NetcdfWriter::on_step(const State& S, int32_t step) {
  bg_.check();
  hand_over(S, step);
}

void NetcdfWriter::on_end(const State&, const RunEnd& e) {
  if (ended_) return;
  if (forked_copy()) bg_.check();  // refuses
  ended_ = true;
  bg_.close();  // everything handed over is written first
  if (nc_ < 0) return;
  const bool joined = !pieces_.empty();
  if (joined) join_pieces();
  const std::string& f = work_;
  put_text(nc_, NC_GLOBAL, "end_time", r_.end_time.empty() ? utc_now() : r_.end_time, f);
  put_text(nc_, NC_GLOBAL, "end_reason", end_reason(e.kind), f);
  const int step = e.step;
  NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, "end_step", NC_INT, 1, &step));
  put_text(nc_, NC_GLOBAL, "end_message", describe(e), f);
  const int nc = nc_;
  nc_ = -1;
  h5_parasites_ = h5_cells_ = h5_infected_ = -1;
  NC_DO(f, "close the file", nc_close(nc));
  move_file_into_place(work_, r_.path);
  if (joined) {
    std::error_code ec;
    fs::remove(part_path(r_.path), ec);
    for (const std::string& p : pieces_) fs::remove(p, ec);
    pieces_.clear();
  }
}

}  // namespace plasmosim
