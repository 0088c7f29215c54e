// plasmosim._core: the engine for the Python package.
//
// The Python side (python/plasmosim) wraps these classes; everything a user
// sees is documented there.  Errors leave as Python exceptions of
// plasmosim._errors: ParameterError for a parameter file or value that
// cannot be used, ModelStop for a consistency check of the model, and so on.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "io/checkpoint.h"
#include "io/csv.h"
#include "io/manifest.h"
#include "io/netcdf.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "model/state.h"
#include "model/version.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "params/reader.h"
#include "pictures/pictures.h"
#include "pictures/png.h"
#include "run/media.h"
#include "run/session.h"
#include "sim/sim.h"
#include "sweep/plan.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace plasmosim::python {

void add_sweep_functions(nb::module_& m);  // sweeps.cpp

// A model stop with the step it happened in (0: at set-up).
struct StopAt {
  std::string reason;
  int32_t step = 0;
};
// A checkpoint that cannot be read or does not belong to the run.
struct CheckpointFault {
  std::string message;
};
// A file that cannot be written.
struct OutputFault {
  std::string message;
};
// Stepping a run that has ended.
struct Ended {
  std::string message;
};
// The simulation is closed.
struct Unusable {
  std::string message;
};
// Pictures asked of a simulation that draws none.
struct NoPictures {
  std::string message;
};
// The simulation is being stepped by another thread.
struct Busy {
  std::string message;
};

// Raises the exception class `name` of plasmosim._errors with `args`.
template <class... Args>
void raise_py(const char* name, Args&&... args) {
  nb::object cls = nb::module_::import_("plasmosim._errors").attr(name);
  nb::object exc = cls(std::forward<Args>(args)...);
  PyErr_SetObject(cls.ptr(), exc.ptr());
}

void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const StopAt& e) {
    raise_py("ModelStop", e.reason, e.step);
  } catch (const Stop& e) {
    raise_py("ModelStop", std::string(e.what()), 0);
  } catch (const InputError& e) {
    // The fields as they are; a --set NAME=VALUE said in Python's terms,
    // without the option.
    const InputFields& f = e.fields();
    const std::string message = f.setting ? *f.setting + ": " + f.reason.value_or("") : std::string(e.what());
    raise_py("ParameterError", message, f.file, f.line, f.name, f.reason);
  } catch (const OutputError& e) {
    raise_py("OutputError", std::string(e.what()));
  } catch (const CheckpointFault& e) {
    raise_py("CheckpointError", e.message);
  } catch (const OutputFault& e) {
    raise_py("OutputError", e.message);
  } catch (const Ended& e) {
    raise_py("RunEnded", e.message);
  } catch (const Unusable& e) {
    raise_py("SimulationClosed", e.message);
  } catch (const Busy& e) {
    raise_py("SimulationBusy", e.message);
  } catch (const NoPictures& e) {
    raise_py("NoPictures", e.message);
  }
}

Overrides to_overrides(const std::vector<std::pair<std::string, std::string>>& v) {
  return Overrides(v.begin(), v.end());
}

// ---------------------------------------------------------------- parameters

// The entries of a parameter text as the reader resolves them:
// (name, line, is_int, value text, overridden) in file order.
using EntryRow = std::tuple<std::string, int, bool, std::string, bool>;

std::vector<EntryRow> entry_rows(const ParamSet& ps) {
  std::vector<EntryRow> rows;
  rows.reserve(ps.entries.size());
  for (const ParamEntry& e : ps.entries) rows.emplace_back(e.name, e.line, e.is_int, entry_value_text(e), e.overridden);
  return rows;
}

nb::dict derived(const Params& p) {
  nb::dict d;
  d["Nsubs"] = p.Nsubs;
  d["Maxage"] = p.Maxage[0];
  d["glucose_field"] = p.Nclas + 1;
  d["lactate_field"] = p.Nclas + 2;
  return d;
}

ParamSet read_set(const std::string& text, const std::string& file,
                  const std::vector<std::pair<std::string, std::string>>& ov) {
  // In the format the file's name says: TOML (with its base file) or the
  // 122-line format.
  ParamSet ps = read_params(text, file, to_overrides(ov));
  check_memory(ps);
  return ps;
}

// ---------------------------------------------------------------- the record

// The per-step record kept in memory: the CSV's columns, as numbers.
struct Recorder : Observer {
  static constexpr int kInts = 11;  // step, Npt, Ninft, Nfreep, Iperci, Iperc0..5
  int nctot = 0;
  std::vector<int64_t> ints;
  std::vector<double> ctot;

  void row(const State& S, int32_t step) {
    nctot = S.Nsubs + 1;
    for (int64_t v : {int64_t{step}, int64_t{S.Npt}, int64_t{S.Ninft}, int64_t{S.Nfreep}, int64_t{S.Iperci}})
      ints.push_back(v);
    for (int k = 0; k <= 5; ++k) ints.push_back(S.Iperc[k]);
    for (int k = 0; k <= S.Nsubs; ++k) ctot.push_back(S.Ctot[k]);
  }
  void on_start(const State& S) override { row(S, 0); }
  void on_step(const State& S, int32_t step) override { row(S, step); }
  size_t rows() const { return ints.size() / kInts; }
};

// ---------------------------------------------------------------- a run

// The run, shared by the simulation and the arrays that view its state:
// the memory lives until the last of them is gone, and `open` tells the
// views whether their simulation still is.
struct Holder {
  std::unique_ptr<Session> session;
  bool open = true;

  // Whether a view of field k (0: a fixed table) made at `address` still
  // shows what it was made for.
  bool valid(int k, uintptr_t address) const {
    if (!open) return false;
    return k == 0 || reinterpret_cast<uintptr_t>(session->state().plane[k]) == address;
  }
};

// The events of a step under the lock of the record and the pictures, which
// other threads read while the model steps.
struct Locked : Observer {
  std::mutex& mu;
  Observer& inner;
  Locked(std::mutex& m, Observer& o) : mu(m), inner(o) {}
  void on_setup(const State& S) override { inner.on_setup(S); }
  void on_start(const State& S) override { inner.on_start(S); }
  void on_step(const State& S, int32_t step) override {
    std::lock_guard<std::mutex> lock(mu);
    inner.on_step(S, step);
  }
  void on_end(const State& S, const RunEnd& e) override {
    std::lock_guard<std::mutex> lock(mu);
    inner.on_end(S, e);
  }
};

class Sim {
 public:
  Sim(const std::string& text, const std::string& file, const std::vector<std::pair<std::string, std::string>>& ov,
      uint64_t seed, bool pictures, int threads)
      : ps_(read_set(text, file, ov)), holder_(std::make_shared<Holder>()) {
    SessionOptions opt = options(file, ov, threads);
    opt.seed = seed;
    opt.pictures = pictures;
    holder_->session = std::make_unique<Session>(ps_, std::move(opt), media_outputs());
    Session& run = *holder_->session;
    run.start();
    if (run.ended() && run.end().kind == EndKind::Stopped) throw StopAt{run.end().reason, 0};
    run.advance(0);  // a run of no steps has ended
  }

  // Continues the run saved in a checkpoint file.
  Sim(const std::string& path, const std::string& text, const std::string& file,
      const std::vector<std::pair<std::string, std::string>>& ov, std::optional<uint64_t> seed, int pictures,
      int threads)
      : ps_(read_set(text, file, ov)), holder_(std::make_shared<Holder>()) {
    SessionOptions opt = options(file, ov, threads);
    opt.resume = path;
    opt.seed_of_checkpoint = !seed;
    if (seed) opt.seed = *seed;
    opt.pictures = pictures == 1;
    opt.pictures_if_saved = pictures < 0;
    try {
      holder_->session = std::make_unique<Session>(ps_, std::move(opt), media_outputs());
      holder_->session->start();
    } catch (const InputError& e) {
      throw CheckpointFault{e.what()};
    }
    Session& run = *holder_->session;
    record_.row(run.state(), run.state().step);
    run.advance(0);  // a run at its last step has ended
  }

  ~Sim() {
    try {
      end_netcdf_here();
    } catch (const std::exception&) {
      // A file that cannot be finished stays PATH.part.
    }
    if (holder_) holder_->open = false;
  }

  void close() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw Busy{"the simulation cannot be closed while another thread steps it"};
    if (!holder_) return;
    end_netcdf_here();
    holder_->open = false;
    holder_.reset();
  }

  // A run closed before its end ends its NetCDF file there, as interrupted
  // (as the program's file of a run it interrupts).  A copy made by fork
  // leaves the file to the process that writes it.
  void end_netcdf_here() {
    if (!holder_) return;
    Session& run = *holder_->session;
    if (run.netcdf() && run.netcdf()->forked_copy()) run.release_netcdf();
    if (run.netcdf()) run.interrupt();
  }
  bool closed() const { return !holder_; }

  // Writes the run to a NetCDF file as `plasmosim --netcdf PATH` does, from
  // step 0 on: asked before the first step.  The file is finished when the
  // run ends, or when the simulation is closed before (as interrupted).
  void netcdf(const std::string& path, int32_t fields_every, int fields_deflate) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw Busy{"the simulation is being stepped by another thread"};
    Session& run = session();
    const State& S = run.state();
    if (run.netcdf()) throw OutputFault{path + ": the run is already written to " + run.options().netcdf};
    if (S.step != 0 || run.resumed())
      throw Ended{path + ": a NetCDF file starts at step 0, before the first step (this run is at step " +
                  std::to_string(S.step) + ")"};
    if (fields_every < 0) throw InputError("fields_every " + std::to_string(fields_every) + ": 0 or more");
    if (fields_deflate < 0 || fields_deflate > 9)
      throw InputError("fields_deflate " + std::to_string(fields_deflate) + ": from 0 to 9");
    NetcdfRun r;
    r.path = path;
    r.params = &run.params();
    r.seed = run.options().seed;
    r.param_file = run.options().param_file;
    r.command_line = run.options().command_line;
    r.overrides = run.options().overrides;
    r.start_time = utc_now();
    r.fields_every = fields_every;
    r.fields_deflate = fields_deflate;
    try {
      run.open_netcdf(std::move(r));
    } catch (const InputError& e) {
      throw OutputFault{e.what()};
    }
  }

  // Makes up to n steps (never past the end of the run); returns the steps
  // made.  The GIL is released while the model steps and taken back after
  // each step to look for signals: a KeyboardInterrupt leaves after a
  // complete step.
  int64_t advance(int64_t n) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw Busy{"the simulation is being stepped by another thread"};
    Session& run = session();
    const State& S = run.state();
    if (run.ended())
      throw Ended{"the run has ended (" + end_reason(run.end().kind) + " at step " + std::to_string(run.end().step) +
                  ")"};
    Locked locked(data_, run.observers());
    int64_t made = 0;
    while (made < n && !run.ended()) {
      const int32_t before = S.step;
      std::optional<RunEnd> e;
      {
        nb::gil_scoped_release release;
        e = run.advance(1, nullptr, &locked);
      }
      if (e && e->kind == EndKind::Stopped) throw StopAt{e->reason, e->step};
      if (S.step != before || (e && e->kind == EndKind::DiedOut)) ++made;
      if (!run.ended() && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return made;
  }

  Session& session() {
    if (!holder_) throw Unusable{"the simulation is closed"};
    return *holder_->session;
  }
  const Session& session() const { return const_cast<Sim*>(this)->session(); }
  State& state() { return session().state(); }
  const State& state() const { return session().state(); }

  std::shared_ptr<Holder> holder() {
    state();
    return holder_;
  }

  // ---- what is read from Python
  int32_t step() const { return state().step; }
  nb::dict tallies() const {
    const State& S = state();
    nb::dict d;
    d["Npt"] = S.Npt;
    d["Ninft"] = S.Ninft;
    d["Nfreep"] = S.Nfreep;
    d["Iperci"] = S.Iperci;
    d["Iperc"] = nb::make_tuple(S.Iperc[0], S.Iperc[1], S.Iperc[2], S.Iperc[3], S.Iperc[4], S.Iperc[5]);
    return d;
  }
  nb::object end_info() const {
    const Session& run = session();
    if (!run.ended()) return nb::none();
    const RunEnd& e = run.end();
    return nb::make_tuple(end_reason(e.kind), e.step, e.kind == EndKind::Stopped ? e.reason : std::string());
  }
  uint64_t seed() const { return session().options().seed; }
  std::vector<EntryRow> entries() const { return entry_rows(ps_); }
  std::string csv_header() const { return plasmosim::csv_header(state()); }

  nb::tuple record() const {
    std::lock_guard<std::mutex> data(data_);
    const size_t n = record_.rows();
    const size_t m = static_cast<size_t>(record_.nctot);
    auto* ints = new std::vector<int64_t>(record_.ints);
    auto* ctot = new std::vector<double>(record_.ctot);
    nb::capsule oi(ints, [](void* p) noexcept { delete static_cast<std::vector<int64_t>*>(p); });
    nb::capsule oc(ctot, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    return nb::make_tuple(nb::ndarray<nb::numpy, int64_t, nb::ndim<2>>(ints->data(), {n, size_t{Recorder::kInts}}, oi),
                          nb::ndarray<nb::numpy, double, nb::ndim<2>>(ctot->data(), {n, m}, oc));
  }

  // A read-only view of medium field k (i first, j second).
  nb::object field(int k) {
    State& S = state();
    if (k < 1 || k > S.Nsubs) throw nb::index_error("no such medium field");
    const size_t N = static_cast<size_t>(S.Ngrid);
    nb::object owner = nb::cast(holder_);
    nb::object arr = nb::cast(
        nb::ndarray<nb::numpy, const double, nb::ndim<2>>(S.plane[k], {N, N}, owner, {1, static_cast<int64_t>(N)}));
    return nb::make_tuple(arr, owner, reinterpret_cast<uintptr_t>(S.plane[k]));
  }

  // A read-only view of the occupancy by type, (i, j, type).
  nb::object occupancy() {
    State& S = state();
    const size_t N = static_cast<size_t>(S.Ngrid);
    nb::object owner = nb::cast(holder_);
    return nb::make_tuple(nb::cast(nb::ndarray<nb::numpy, const int32_t, nb::ndim<3>>(
                              S.Nocu.data(), {N, N, size_t{6}}, owner, {6, 6 * static_cast<int64_t>(N), 1})),
                          owner);
  }

  // The records of the live individuals: record number, then fields 2..9+Nfase.
  nb::ndarray<nb::numpy, int32_t, nb::ndim<2>> cells() const {
    const State& S = state();
    const int width = 1 + 8 + S.Nfase;  // record, type .. hinf, phases, cycle
    auto* out = new std::vector<int32_t>();
    out->reserve(static_cast<size_t>(S.Npt) * width);
    const int32_t used = S.records_in_use();
    for (int32_t r = 1; r <= used; ++r) {
      const int32_t* rec = &S.Ind[static_cast<size_t>(r - 1) * kRecFields];
      if (rec[0] == 0) continue;
      out->push_back(r);
      for (int f = 2; f <= 9 + S.Nfase; ++f) out->push_back(rec[f - 1]);
    }
    const size_t n = out->size() / width;
    nb::capsule owner(out, [](void* p) noexcept { delete static_cast<std::vector<int32_t>*>(p); });
    return nb::ndarray<nb::numpy, int32_t, nb::ndim<2>>(out->data(), {n, static_cast<size_t>(width)}, owner);
  }

  bool has_pictures() const { return session().pictures() != nullptr; }

  // The windows: (channel, title, x, y, rgb array) each.
  std::vector<nb::tuple> pictures() const {
    state();
    std::lock_guard<std::mutex> data(data_);
    std::vector<nb::tuple> out;
    for (const display::WindowImage& w : need_pictures().graphics().snapshot())
      out.push_back(nb::make_tuple(w.channel, w.title, w.x, w.y, rgb(w.width, w.height, w.pixels)));
    return out;
  }

  nb::object frame() const {
    state();
    std::lock_guard<std::mutex> data(data_);
    const display::Graphics& g = need_pictures().graphics();
    const int fw = g.frame_width() > 0 ? g.frame_width() : display::kFrameWidth;
    const int fh = g.frame_height() > 0 ? g.frame_height() : display::kFrameHeight;
    return rgb(fw, fh, display::compose_frame(g.snapshot(), fw, fh));
  }

  void save(const std::string& path) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw Busy{"the simulation cannot be saved while another thread steps it"};
    Session& run = session();
    if (run.ended() && run.end().kind == EndKind::Stopped)
      throw Ended{"a run stopped by the model inside a step cannot be saved: its state is that of the step cut short"};
    write_file_atomic(path, checkpoint_bytes(run.state(), run.identity(), run.sections()));
  }

 private:
  // What a run of the module records: no command line (a NetCDF file says
  // it was written from Python), the parameter file and the overrides.
  static SessionOptions base_options(const std::string& file,
                                     const std::vector<std::pair<std::string, std::string>>& ov, int threads) {
    SessionOptions opt;
    opt.threads = threads;
    opt.param_file = file;
    opt.overrides = to_overrides(ov);
    opt.command_line = {"plasmosim (Python)"};
    return opt;
  }

  // Sets the record of a Sim made now; the session keeps a pointer to it.
  SessionOptions options(const std::string& file, const std::vector<std::pair<std::string, std::string>>& ov,
                         int threads) {
    SessionOptions opt = base_options(file, ov, threads);
    opt.record = &record_;
    return opt;
  }

  const display::Pictures& need_pictures() const {
    const display::Pictures* p = session().pictures();
    if (!p) throw NoPictures{"this simulation draws no pictures (it was made with pictures=False)"};
    return *p;
  }

  static nb::object rgb(int w, int h, const std::vector<uint32_t>& px) {
    auto* out = new std::vector<uint8_t>(static_cast<size_t>(w) * h * 3);
    for (size_t k = 0; k < px.size() && k * 3 + 2 < out->size(); ++k) {
      (*out)[k * 3] = static_cast<uint8_t>(px[k] & 0xFF);
      (*out)[k * 3 + 1] = static_cast<uint8_t>((px[k] >> 8) & 0xFF);
      (*out)[k * 3 + 2] = static_cast<uint8_t>((px[k] >> 16) & 0xFF);
    }
    nb::capsule owner(out, [](void* p) noexcept { delete static_cast<std::vector<uint8_t>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>>(
        out->data(), {static_cast<size_t>(h), static_cast<size_t>(w), size_t{3}}, owner));
  }

  ParamSet ps_;
  std::shared_ptr<Holder> holder_;
  Recorder record_;
  std::mutex busy_;          // held while stepping and saving
  mutable std::mutex data_;  // the record and the pictures, which grow and change in a step
};

// PNG bytes of an RGB array (h, w, 3), for the notebooks' display.
nb::bytes png_bytes(const nb::ndarray<const uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>& a) {
  if (a.shape(2) != 3) throw nb::value_error("expected an array of shape (height, width, 3)");
  const int h = static_cast<int>(a.shape(0)), w = static_cast<int>(a.shape(1));
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  const uint8_t* d = a.data();
  for (size_t k = 0; k < px.size(); ++k)
    px[k] = uint32_t{d[3 * k]} | (uint32_t{d[3 * k + 1]} << 8) | (uint32_t{d[3 * k + 2]} << 16);
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/plasmosim-png-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) throw OutputFault{"cannot make a temporary folder for the PNG"};
  const std::string path = std::string(dir) + "/picture.png";
  std::string bytes;
  try {
    display::write_png(path, w, h, px);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return nb::bytes(bytes.data(), bytes.size());
}

}  // namespace plasmosim::python

NB_MODULE(_core, m) {
  using namespace plasmosim;
  using namespace plasmosim::python;
  m.doc() = "The plasmosim engine; use the plasmosim package, which wraps it.";
  m.attr("__version__") = kVersion;
  nb::register_exception_translator(translate);
  // Arrays a script still holds when the interpreter exits keep their run's
  // memory (that is their purpose); that is no leak worth a warning.
  nb::set_leak_warnings(false);

  m.def(
      "read_text", [](const std::string& path) { return read_param_text(path); }, "path"_a,
      "The text of a parameter file (ParameterError when it cannot be read).");
  m.def(
      "resolve",
      [](const std::string& text, const std::string& file, const std::vector<std::pair<std::string, std::string>>& ov) {
        const ParamSet ps = read_set(text, file, ov);
        return nb::make_tuple(entry_rows(ps), derived(ps.p));
      },
      "text"_a, "file"_a, "overrides"_a,
      "The entries (name, line, is_int, value text, overridden) and derived values of a parameter text.");
  m.def(
      "check_start",
      [](const std::string& text, const std::string& file, const std::vector<std::pair<std::string, std::string>>& ov,
         uint64_t seed) {
        const ParamSet ps = read_set(text, file, ov);
        SessionOptions opt;
        opt.seed = seed;
        opt.threads = 1;
        Session run(ps, std::move(opt));
        run.start();
        if (run.ended() && run.end().kind == EndKind::Stopped) throw StopAt{run.end().reason, 0};
        return nb::make_tuple(run.state().Npt, run.state().Ninft);
      },
      "text"_a, "file"_a, "overrides"_a, "seed"_a, "Builds the initial culture as a run would; returns (Npt, Ninft).");
  m.def(
      "run_id",
      [](const std::string& text, const std::string& file, const std::vector<std::pair<std::string, std::string>>& ov,
         uint64_t seed) { return sweep::run_id(read_set(text, file, ov), seed); },
      "text"_a, "file"_a, "overrides"_a, "seed"_a, "The run id a sweep gives this run (16 hexadecimal digits).");
  m.def("diffusion_stability_bound", &diffusion_stability_bound);
  add_sweep_functions(m);
  m.def("png_bytes", &png_bytes, "rgb"_a, "PNG file bytes of an RGB array (height, width, 3).");

  nb::class_<Holder>(m, "Holder", "The memory of a run, kept while a simulation or a view of it lives.")
      .def("valid", &Holder::valid, "k"_a, "address"_a)
      .def_prop_ro("open", [](const Holder& h) { return h.open; });

  nb::class_<Sim>(m, "Sim", "A run of the model.")
      .def(nb::init<const std::string&, const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                    uint64_t, bool, int>(),
           "text"_a, "file"_a, "overrides"_a, "seed"_a, "pictures"_a, "threads"_a)
      .def(nb::init<const std::string&, const std::string&, const std::string&,
                    const std::vector<std::pair<std::string, std::string>>&, std::optional<uint64_t>, int, int>(),
           "checkpoint"_a, "text"_a, "file"_a, "overrides"_a, "seed"_a.none(), "pictures"_a, "threads"_a)
      .def("close", &Sim::close)
      .def_prop_ro("closed", &Sim::closed)
      .def("advance", &Sim::advance, "n"_a)
      .def("netcdf", &Sim::netcdf, "path"_a, "fields_every"_a, "fields_deflate"_a,
           "Writes the run to a NetCDF file from step 0 on, as plasmosim --netcdf does.")
      .def_prop_ro("step", &Sim::step)
      .def_prop_ro("seed", &Sim::seed)
      .def("tallies", &Sim::tallies)
      .def("end_info", &Sim::end_info, nb::sig("def end_info(self) -> tuple[str, int, str] | None"))
      .def("entries", &Sim::entries)
      .def("csv_header", &Sim::csv_header)
      .def("record", &Sim::record)
      .def("field", &Sim::field, "k"_a,
           nb::sig("def field(self, k: int) -> tuple[numpy.typing.NDArray[numpy.float64], Holder, int]"))
      .def("occupancy", &Sim::occupancy,
           nb::sig("def occupancy(self) -> tuple[numpy.typing.NDArray[numpy.int32], Holder]"))
      .def("cells", &Sim::cells)
      .def_prop_ro("has_pictures", &Sim::has_pictures)
      .def("pictures", &Sim::pictures)
      .def("frame", &Sim::frame, nb::sig("def frame(self) -> numpy.typing.NDArray[numpy.uint8]"))
      .def("save", &Sim::save, "path"_a)
      .def("holder", &Sim::holder)
      .def_prop_ro("Ngrid", [](const Sim& s) { return s.state().Ngrid; })
      .def_prop_ro("Nclas", [](const Sim& s) { return s.state().Nclas; })
      .def_prop_ro("Nfase", [](const Sim& s) { return s.state().Nfase; })
      .def_prop_ro("Npas", [](const Sim& s) { return s.state().Npas; });
}
