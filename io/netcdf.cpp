#include "io/netcdf.h"

#include <hdf5.h>
#include <netcdf.h>
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <vector>

#include "io/atomic_file.h"
#include "io/manifest.h"
#include "io/netcdf_detail.h"
#include "model/errors.h"

namespace plasmosim {

using namespace netcdf_detail;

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

void keep_hdf5_out_of_exit() {
  static const bool once = [] { return H5dont_atexit() >= 0; }();
  (void)once;
}

NetcdfWriter::NetcdfWriter(NetcdfRun r)
    : r_(std::move(r)), slots_(std::make_unique<Slots>()), bg_(r_.path, Slots::kRecords) {
  keep_hdf5_out_of_exit();
  std::error_code ec;
  if (special_file(r_.path))
    throw InputError(r_.path +
                     ": not a regular file (a device, FIFO or socket); the NetCDF file is renamed into place "
                     "when the run ends and never replaces one; choose a file name");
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
