// The NetCDF file's dimensions, variables and attributes (NetcdfWriter::create).
#include <netcdf.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "io/manifest.h"
#include "io/netcdf.h"
#include "io/netcdf_detail.h"

namespace plasmosim {

using namespace netcdf_detail;

namespace {

// The records along `time` are stored kRecordChunk steps to a chunk, the
// fields one class or type of one step to a chunk.
constexpr int kDeflateLevel = 1;
constexpr size_t kRecordChunk = 512;

// `k` counts as in int_record, so 4 is Iperc0 and the phases start at 5: k = 7 is Iperc3, phase 3.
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

}  // namespace

// Defines the whole file from the shape members, so set_shape must have run before. On return the
// file is open in nc_, next_ is 0 and the variable ids are those that write() uses. A failing
// NetCDF call throws OutputError and leaves nc_ open for the destructor to close.
void NetcdfWriter::create(const std::string& file) {
  work_ = file;
  const std::string& f = work_;
  // Made anew, exclusively: whatever is there (a killed run's FILE.part, a
  // link somebody put under the name) goes, and is never written through.
  (void)::unlink(f.c_str());
  NC_DO(f, "create the NetCDF file", nc_create(f.c_str(), NC_NETCDF4 | NC_NOCLOBBER, &nc_));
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

  // Defines one variable and picks its storage from the number of dimensions: one is a record
  // along `time`, three is glucose or lactate, four is a field of counts. Variables without
  // `time`, the lattice coordinates, keep the library's default storage.
  auto def = [&](const std::string& name, nc_type t, std::vector<int> dims, const std::string& long_name,
                 const std::string& units) {
    int v;
    NC_DO(f, "define a variable", nc_def_var(nc_, name.c_str(), t, static_cast<int>(dims.size()), dims.data(), &v));
    if (dims.size() > 0 && dims[0] == d_time) {
      std::vector<size_t> chunk;
      for (size_t k = 0; k < dims.size(); ++k) {
        size_t len = 0;
        nc_inq_dimlen(nc_, dims[k], &len);
        // The last two dimensions go whole into a chunk and those before them one at a time:
        // (time, class, y, x) with N = 100 gives 1, 1, 100, 100, the layout deflated_planes asks
        // for. A record's only dimension is `time`, still of length 0 here, which is no valid
        // chunk length; the next statement replaces it.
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
      // With fields_deflate 1, glucose and lactate get level 0 and the counts level 1; with 6 both
      // get 6; with 0 neither is deflated. The records stay at kDeflateLevel whatever the run
      // asks.
      const int level = !field ? kDeflateLevel : real_field && r_.fields_deflate < 2 ? 0 : r_.fields_deflate;
      // Leaving shuffle off for the counts also keeps deflate their only filter, without which
      // deflated_planes answers -1 and the planes go through the NetCDF library.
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
  // The order of v_rec_ is fixed: write() finds integer record k at index k and Ctot k at
  // kIntRecords + k.
  v_rec_.clear();
  for (int k = 0; k < kIntRecords; ++k)
    v_rec_.push_back(def(int_record_name(k), NC_INT, {d_time}, int_record_meaning(k), "1"));
  // With nclas_ = 2, Ctot1 and Ctot2 are the parasite classes, Ctot3 is glucose and Ctot4 lactate;
  // field 0 and those past lactate keep the general wording.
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
    // No count can be -1, so a step without a snapshot cannot be mistaken for an empty lattice.
    const int ifill = -1;
    // The argument 0 keeps filling on. Fill values have to be set before nc_enddef below creates
    // the variables.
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
    // One buffer serves all five coordinate variables, so the order of the writes matters: x, y
    // and the parasite classes take the numbers from 1 up before the types (from 0) and the stage
    // classes overwrite them.
    std::vector<int32_t> idx(std::max<size_t>(N, kStageClasses));
    for (size_t k = 0; k < idx.size(); ++k) idx[k] = static_cast<int32_t>(k + 1);
    NC_DO(f, "write the file", nc_put_var_int(nc_, vx, idx.data()));
    NC_DO(f, "write the file", nc_put_var_int(nc_, vy, idx.data()));
    NC_DO(f, "write the file", nc_put_var_int(nc_, vc, idx.data()));
    for (int k = 0; k < ntypes_; ++k) idx[static_cast<size_t>(k)] = k;
    NC_DO(f, "write the file", nc_put_var_int(nc_, vt, idx.data()));
    // The first stages are 1, 15, 29, ..., 687, matching the class (hinf - 1) / kStageClassWidth
    // that hand_over computes: stage 14 falls in class 0, stage 15 in class 1.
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
  // Without a parameter set, the parameters and the values derived from them are left out; the
  // other attributes are still written.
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
    // The two field numbers are the indices of Ctot and of the planes in State that hold glucose
    // and lactate.
    const int derived[] = {p.Nsubs, p.Maxage[0], p.Nclas + 1, p.Nclas + 2};
    const char* dnames[] = {"Nsubs", "Maxage", "glucose_field", "lactate_field"};
    for (int k = 0; k < 4; ++k)
      NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, dnames[k], NC_INT, 1, &derived[k]));
  }
  std::string ov;
  for (const auto& [n, v] : r_.overrides) ov += (ov.empty() ? "" : " ") + n + "=" + v;
  put_text(nc_, NC_GLOBAL, "overrides", ov, f);
  // A copy, because uint64_t may be a different type from the unsigned long long that the NetCDF
  // call takes a pointer to.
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
  // resumed_step_ is written as it stands, so a resumed run has to set it before calling create.
  if (r_.resume && !r_.resumed_from.empty()) {
    put_text(nc_, NC_GLOBAL, "resumed_from", r_.resumed_from, f);
    const int st = resumed_step_;
    NC_DO(f, "write an attribute", nc_put_att_int(nc_, NC_GLOBAL, "resumed_step", NC_INT, 1, &st));
  }
  // Written last: a name already used above replaces that attribute's value.
  for (const auto& [n, v] : r_.attributes) put_text(nc_, NC_GLOBAL, n, v, f);
  // The attributes put after the first nc_enddef took the file back into define mode. Leaving it
  // here makes sure the HDF5 datasets exist before deflated_planes looks for them.
  NC_DO(f, "write the file", nc_enddef(nc_));
  next_ = 0;
  // The counts are deflated here, plane by plane, and their chunks written
  // as they are.
  h5_parasites_ = h5_cells_ = h5_infected_ = -1;
  // At level 0 the counts have no filter and the ids stay -1, which sends write() through the
  // NetCDF library, as it does for a dataset that deflated_planes turns down.
  if (fields && r_.fields_deflate > 0) {
    h5_parasites_ = deflated_planes(f, "free_parasites", N);
    h5_cells_ = deflated_planes(f, "cells", N);
    h5_infected_ = deflated_planes(f, "infected_cells", N);
  }
}

}  // namespace plasmosim
