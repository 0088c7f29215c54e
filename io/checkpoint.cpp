#include "io/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <type_traits>

#include "io/csv.h"
#include "model/errors.h"
#include "model/invariants.h"

namespace plasmosim {

namespace {

// The parameters are saved member by member, in their order of declaration,
// each 4-byte integer or real as its bytes and each table in full; a table
// indexed by medium field holds entries 0..max(10, Nclas + 2).  (These are
// the bytes of the parameters as one block when they had fixed tables of
// 0..10: a checkpoint of a run inside those tables is what it always was.)
// A change of the members must come with a new format version.
template <class P, class F>
void param_members(P& p, F&& f) {
  f(p.Unused3), f(p.Npas), f(p.Nmax), f(p.Ngrid), f(p.Nperm), f(p.Nhalo), f(p.Nvord), f(p.Itria);
  f(p.Pmov);
  f(p.Nrad2), f(p.Nrad), f(p.Irel), f(p.Kmix), f(p.Mdil), f(p.Kdil), f(p.Mflux), f(p.Kmed);
  f(p.Fdil), f(p.Fmed), f(p.Parlim), f(p.Ddisp), f(p.Nclas);
  f(p.Dif);
  f(p.Minf), f(p.Pinfa), f(p.Pinfb), f(p.Nfase), f(p.Ifase0), f(p.Vfase), f(p.Pmort), f(p.Unused82), f(p.Ndiv0),
      f(p.Maxage0);
  for (auto& row : p.Idem) f(row);
  f(p.Sdem), f(p.Ivig0), f(p.Neri0), f(p.Iinf0), f(p.Minf0), f(p.Sinf0), f(p.Pinf0);
  f(p.Cini);
  f(p.Nsubs), f(p.Lacmax), f(p.Iedat), f(p.Iper), f(p.Frac), f(p.Nfreq), f(p.Nsortmax), f(p.Maxage);
}
static_assert(sizeof(int32_t) == 4 && sizeof(float) == 4 && sizeof(double) == 8);

// Entries of a table indexed by medium field, for Nclas classes.
size_t field_entries(int32_t nclas) { return static_cast<size_t>(std::max<int64_t>(kFieldEntries, nclas + 3LL)); }

constexpr uint32_t kByteOrder = 0x01020304u;
constexpr size_t kHeader = 8 + 4 + 4 + 8;  // magic, version, byte order, length
constexpr size_t kTrailer = 8;             // checksum

// The parameters' fields (P const to save); Nclas comes before every table
// indexed by field.
template <class Ar, class P>
void param_fields(Ar& ar, P& p) {
  param_members(p, [&](auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_arithmetic_v<M> || std::is_array_v<M>)
      ar.value(m, "the parameters");
    else
      ar.table(m, field_entries(p.Nclas), "the parameters");
  });
}

std::string params_bytes(const Params& p) {
  StringSink s;
  BinWriter w(s);
  param_fields(w, p);
  return s.buf;
}

// The parameters of a checkpoint against those of this run: the run's own
// parameters must be those the checkpoint started from (as bytes: a NaN is
// the same NaN); of the values a run changes, only Kdil (subculture mode 2)
// and Irel (set to 2 by a release) may differ, and only to what the model
// sets them to.
void check_parameters(const Params& cur, const Params& init, int32_t cap, const Params& run) {
  const std::string init_bytes = params_bytes(init);
  if (init_bytes != params_bytes(run)) throw FormatError("its parameters differ from this run's");
  Params c = cur;
  const bool kdil_ok = c.Kdil == init.Kdil || c.Kdil == 240 || c.Kdil == 720;
  const bool irel_ok = c.Irel == init.Irel || c.Irel == 2;
  c.Kdil = init.Kdil;
  c.Irel = init.Irel;
  if (!kdil_ok || !irel_ok || params_bytes(c) != init_bytes)
    throw FormatError("the parameters changed during the run beyond what the model changes");
  if (cap < 1 || cap > record_table(run)) throw FormatError("record capacity " + std::to_string(cap));
}

// ---- the model's part ----

// Every saved field of the model, in order: walked with a BinWriter over the
// run's state to save, and with a BinReader over a fresh state to load (the
// tables are laid out for the parameters read, `run` those of this run).
//
// Only the records in use are kept; Ifree and Iorder beyond their counts
// hold values no step reads again, kept all the same.  The medium goes as
// its planes lie in memory, with which plane is which field (the ageing of
// the free parasites passes the planes along).
template <class Ar, class St>
void model_fields(Ar& ar, St& S, const Params& run) {
  Params cur = S, init = S.initial;
  int32_t cap = S.rec_capacity;
  param_fields(ar, cur);
  param_fields(ar, init);
  ar.value(cap, "the record capacity");
  if constexpr (Ar::kLoading) {
    check_parameters(cur, init, cap, run);
    static_cast<Params&>(S) = cur;
    S.allocate(cap);  // lays out the tables for these parameters
    S.initial = init;
  }

  ar.value(S.Npt, "Npt");
  int32_t nfree = S.Ifree[0];
  ar.value(nfree, "the free-slot count");
  if constexpr (Ar::kLoading) {
    if (S.Npt < 0 || nfree < 0 || static_cast<int64_t>(S.Npt) + nfree > cap)
      ar.fail("Npt = " + std::to_string(S.Npt) + " with " + std::to_string(nfree) + " free slots");
    S.Ifree[0] = nfree;
  }
  const size_t used = static_cast<size_t>(S.records_in_use());
  ar.arr(S.Ifree.data() + 1, used, "the free-slot stack");
  ar.arr(S.Ind.data(), used * kRecFields, "the records");
  ar.arr(S.Iorder.data() + 1, used, "the visiting order");

  ar.arr(S.Nocu.data(), S.Nocu.size(), "the site occupancy");
  ar.arr(S.Ntype, 6, "Ntype");
  ar.arr(S.Nstage.data(), S.Nstage.size(), "Nstage");
  ar.value(S.Ninft, "Ninft");
  ar.value(S.Iperci, "Iperci");
  ar.arr(S.Iperc, 6, "Iperc");

  const size_t n = static_cast<size_t>(S.sites());
  std::vector<int32_t> order(static_cast<size_t>(S.Nsubs));
  if constexpr (!Ar::kLoading)
    for (int k = 1; k <= S.Nsubs; ++k)
      order[static_cast<size_t>(k - 1)] = static_cast<int32_t>((S.plane[k] - S.cmed_store.data()) / n);
  ar.arr(order.data(), order.size(), "the plane order");
  if constexpr (Ar::kLoading) {
    std::vector<bool> seen(order.size(), false);
    for (int32_t v : order) {
      if (v < 0 || v >= S.Nsubs || seen[static_cast<size_t>(v)]) ar.fail("the plane order is no permutation");
      seen[static_cast<size_t>(v)] = true;
    }
  }
  ar.arr(S.cmed_store.data(), S.cmed_store.size(), "the medium");
  if constexpr (Ar::kLoading)
    for (int k = 1; k <= S.Nsubs; ++k) S.plane[k] = S.cmed_store.data() + n * static_cast<size_t>(order[k - 1]);
  ar.arr(S.Ctot.data(), S.Ctot.size(), "Ctot");
  ar.arr(S.Cpar.data(), S.Cpar.size(), "Cpar");
  ar.value(S.Nfreep, "Nfreep");

  ar.arr(S.fold.data(), S.fold.size(), "the wrap table");
  ar.arr(S.Isitord.data(), S.Isitord.size(), "the random site orders");
  ar.arr(S.Nsq, kMaxHalo + 1, "Nsq");
  ar.arr(S.Nring, kMaxHalo + 1, "Nring");
  ar.arr(&S.Ioff[0][0][0], sizeof S.Ioff / sizeof(int32_t), "the neighbourhood offsets");

  ar.arr(S.Ifase, 6, "Ifase");
  ar.arr(S.Ifasac, 6, "Ifasac");
  ar.value(S.Ndiv, "Ndiv");

  ar.value(S.Nsort, "Nsort");
  ar.value(S.Kflux, "Kflux");
  ar.value(S.Imix, "Imix");
  ar.value(S.Idil, "Idil");
  ar.value(S.step, "the step");

  Streams::each_seed(S.rs, [&](auto& v) { ar.value(v, "the random streams"); });
  ar.flag(S.rs.g05.saved_flag, "the normal deviate stream's flag");
  ar.value(S.rs.g05.saved, "the random streams");
  ar.value(S.rs.g05.uniforms, "the random streams");

  ar.arr(S.Lap.data(), S.Lap.size(), "ACTUAL's work array");
  ar.arr(S.Lap_row.data(), S.Lap_row.size(), "ACTUAL's work array");
  ar.value(S.last_fraction, "ACTUAL's values");
  ar.value(S.last_type, "ACTUAL's values");
  ar.value(S.Nzero, "ACTUAL's values");
}

void save_model(const State& S, ByteSink& sink) {
  BinWriter w(sink);
  model_fields(w, S, S);
}

// Restores the model and checks that the state is whole: every index the
// model takes from the saved values must point inside its tables, and the
// tallies and totals must agree with the records and fields as they do in a
// run.
void load_model(std::string_view blob, const Params& p, State& S) {
  BinReader in(blob);
  model_fields(in, S, p);
  if (in.left() != 0) in.fail("the model's part has " + std::to_string(in.left()) + " bytes too many");
  try {
    check_invariants(S);
  } catch (const Stop& e) {
    in.fail(e.what());
  }
}

}  // namespace

uint64_t fnv1a64(const void* data, size_t n, uint64_t h) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t k = 0; k < n; ++k) {
    h ^= p[k];
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string entry_value_text(const ParamEntry& e) {
  if (e.is_int) return std::to_string(static_cast<int64_t>(e.value));
  return shortest(static_cast<float>(e.value));
}

RunIdentity run_identity(const ParamSet& ps, uint64_t seed, int32_t record_capacity) {
  RunIdentity id;
  id.seed = seed;
  id.record_capacity = record_capacity > 0 ? record_capacity : record_table(ps.p);
  for (const auto& e : ps.entries) id.params.emplace_back(e.name, entry_value_text(e));
  return id;
}

namespace {

// The lengths of the file's parts, learnt by counting their bytes first.
struct Lengths {
  uint64_t model = 0;
  std::vector<uint64_t> sections;
  uint64_t file = 0;
};

// Everything of the file before its checksum.  The model and the sections
// go straight from where they lie to the sink: no copy of them is made.
void put_checkpoint(ByteSink& sink, const Lengths& len, const State& S, const RunIdentity& id,
                    const std::vector<CheckpointSection>& extra) {
  BinWriter o(sink);
  o.raw(kCheckpointMagic, sizeof kCheckpointMagic);
  o.value(kCheckpointVersion);
  o.value(kByteOrder);
  o.value(len.file);
  o.value(S.step);
  o.value(id.seed);
  o.value(id.record_capacity);
  o.value(static_cast<uint32_t>(id.params.size()));
  for (const auto& [name, value] : id.params) {
    o.text(name);
    o.text(value);
  }
  o.value(len.model);
  save_model(S, sink);
  o.value(static_cast<uint32_t>(extra.size()));
  for (size_t k = 0; k < extra.size(); ++k) {
    o.text(extra[k].tag);
    o.value(len.sections[k]);
    extra[k].save(o);
  }
}

Lengths lengths(const State& S, const RunIdentity& id, const std::vector<CheckpointSection>& extra) {
  Lengths len;
  CountSink model;
  save_model(S, model);
  len.model = model.n;
  for (const auto& sec : extra) {
    CountSink c;
    BinWriter w(c);
    sec.save(w);
    len.sections.push_back(c.n);
  }
  CountSink file;
  put_checkpoint(file, len, S, id, extra);
  len.file = file.n + kTrailer;
  return len;
}

// Bytes on their way to a file through a buffer of 1 MB (a large table goes
// straight from its place in memory), their checksum kept as they pass.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(AtomicFile& f) : f_(f) { buf_.reserve(kBuffer); }
  void write(const void* p, size_t n) override {
    hash_ = fnv1a64(p, n, hash_);
    const char* c = static_cast<const char*>(p);
    if (buf_.size() + n > kBuffer) flush();
    if (n >= kBuffer) {
      f_.write(c, n);
      return;
    }
    buf_.insert(buf_.end(), c, c + n);
  }
  void flush() {
    f_.write(buf_.data(), buf_.size());
    buf_.clear();
  }
  uint64_t hash() const { return hash_; }

 private:
  static constexpr size_t kBuffer = 1u << 20;
  AtomicFile& f_;
  std::vector<char> buf_;
  uint64_t hash_ = 0xCBF29CE484222325ull;
};

}  // namespace

std::string checkpoint_bytes(const State& S, const RunIdentity& id, const std::vector<CheckpointSection>& extra) {
  const Lengths len = lengths(S, id, extra);
  StringSink s;
  s.buf.reserve(len.file);
  put_checkpoint(s, len, S, id, extra);
  const uint64_t sum = fnv1a64(s.buf.data(), s.buf.size());
  s.write(&sum, sizeof sum);
  return std::move(s.buf);
}

void write_checkpoint(const std::string& path, const State& S, const RunIdentity& id,
                      const std::vector<CheckpointSection>& extra) {
  const Lengths len = lengths(S, id, extra);
  AtomicFile f(path);
  FileSink sink(f);
  put_checkpoint(sink, len, S, id, extra);
  const uint64_t sum = sink.hash();
  sink.write(&sum, sizeof sum);
  sink.flush();
  f.commit();
}

Checkpoint parse_checkpoint(const std::string& b, const std::string& path) {
  auto refuse = [&](const std::string& what) -> Checkpoint {
    throw InputError(path + ": " + what + "; cannot resume from it");
  };
  if (b.size() < sizeof kCheckpointMagic || std::memcmp(b.data(), kCheckpointMagic, sizeof kCheckpointMagic) != 0)
    return refuse("not a plasmosim checkpoint");
  if (b.size() < kHeader + kTrailer) return refuse("truncated checkpoint (" + std::to_string(b.size()) + " bytes)");
  BinReader head(std::string_view(b).substr(sizeof kCheckpointMagic, kHeader - sizeof kCheckpointMagic));
  const uint32_t version = head.get<uint32_t>("the header");
  const uint32_t order = head.get<uint32_t>("the header");
  const uint64_t len = head.get<uint64_t>("the header");
  if (version != kCheckpointVersion)
    return refuse("checkpoint format version " + std::to_string(version) + ", this program reads version " +
                  std::to_string(kCheckpointVersion));
  if (order != kByteOrder) return refuse("checkpoint written on a machine of another byte order");
  if (b.size() < len)
    return refuse("truncated checkpoint (" + std::to_string(b.size()) + " of " + std::to_string(len) + " bytes)");
  if (b.size() > len) return refuse("checkpoint with " + std::to_string(b.size() - len) + " stray bytes after its end");
  uint64_t sum;
  std::memcpy(&sum, b.data() + b.size() - kTrailer, 8);
  if (fnv1a64(b.data(), b.size() - kTrailer) != sum) return refuse("damaged checkpoint (checksum mismatch)");

  Checkpoint c;
  c.path = path;
  try {
    BinReader in(std::string_view(b).substr(kHeader, b.size() - kHeader - kTrailer));
    c.step = in.get<int32_t>("the step");
    c.id.seed = in.get<uint64_t>("the seed");
    c.id.record_capacity = in.get<int32_t>("the record capacity");
    const uint32_t np = in.get<uint32_t>("the parameters");
    for (uint32_t k = 0; k < np; ++k) {
      auto& [name, value] = c.id.params.emplace_back();
      in.text(name, "the parameters");
      in.text(value, "the parameters");
    }
    in.text(c.model, "the model");
    const uint32_t ns = in.get<uint32_t>("the sections");
    for (uint32_t k = 0; k < ns; ++k) {
      auto& [tag, data] = c.sections.emplace_back();
      in.text(tag, "the sections");
      in.text(data, "the sections");
    }
    if (in.left() != 0) in.fail(std::to_string(in.left()) + " bytes left over");
  } catch (const FormatError& e) {
    return refuse(std::string("malformed checkpoint: ") + e.what());
  }
  return c;
}

Checkpoint read_checkpoint(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) throw InputError(path + ": cannot open the checkpoint: " + std::strerror(errno));
  if (!S_ISREG(sb.st_mode)) throw InputError(path + ": not a regular file; not a checkpoint");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot open the checkpoint: " + std::strerror(errno));
  std::string b;
  b.resize(static_cast<size_t>(sb.st_size));
  in.read(b.data(), static_cast<std::streamsize>(b.size()));
  b.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) throw InputError(path + ": read error");
  return parse_checkpoint(b, path);
}

void check_identity(const Checkpoint& c, const RunIdentity& now) {
  auto refuse = [&](const std::string& what) {
    throw InputError(c.path + ": written for another run: " + what +
                     "; resume with the parameter file and options of the run that wrote it");
  };
  if (c.id.seed != now.seed)
    refuse("--seed " + std::to_string(c.id.seed) + " there, --seed " + std::to_string(now.seed) + " here");
  if (c.id.record_capacity != now.record_capacity)
    refuse("record capacity " + std::to_string(c.id.record_capacity) + " there, " +
           std::to_string(now.record_capacity) + " here");
  const size_t n = std::min(c.id.params.size(), now.params.size());
  for (size_t k = 0; k < n; ++k) {
    const auto& [a, va] = c.id.params[k];
    const auto& [b, vb] = now.params[k];
    if (a != b) refuse("parameter " + a + " there where this run reads " + b);
    if (va != vb) refuse(a + " = " + va + " there, " + vb + " here");
  }
  if (c.id.params.size() != now.params.size())
    refuse(std::to_string(c.id.params.size()) + " parameters there, " + std::to_string(now.params.size()) + " here");
}

void restore_checkpoint(const Checkpoint& c, const Params& p, State& S) {
  try {
    load_model(c.model, p, S);
  } catch (const FormatError& e) {
    throw InputError(c.path + ": the model's state does not fit this run: " + e.what() + "; cannot resume from it");
  }
  if (S.step != c.step) throw InputError(c.path + ": the step of the header and of the model differ");
}

void restore_sections(const Checkpoint& c, const std::vector<CheckpointSection>& extra) {
  for (const auto& sec : extra) {
    const std::string* data = nullptr;
    for (const auto& [tag, bytes] : c.sections)
      if (tag == sec.tag) data = &bytes;
    if (!data)
      throw InputError(c.path + ": holds no " + sec.tag + " (the run that wrote it had none); resume without them");
    BinReader in(*data);
    try {
      sec.load(in);
    } catch (const std::exception& e) {
      throw InputError(c.path + ": the " + sec.tag + " cannot be restored: " + e.what());
    }
    if (in.left() != 0)
      throw InputError(c.path + ": the " + sec.tag + " cannot be restored: " + std::to_string(in.left()) +
                       " bytes too many");
  }
}

void prepare_resumed_csv(const std::string& path, const State& S) {
  const std::string header = csv_header(S);
  struct stat sb {};
  const bool exists = ::stat(path.c_str(), &sb) == 0;
  if (exists && !S_ISREG(sb.st_mode)) throw InputError(path + ": not a regular file; cannot append the CSV rows");
  if (!exists || sb.st_size == 0) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f || std::fputs((header + "\n").c_str(), f) < 0 || std::fclose(f) != 0)
      throw OutputError(path + ": cannot write the CSV file: " + std::strerror(errno));
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot read the CSV file: " + std::strerror(errno));
  auto refuse = [&](const std::string& what) {
    throw InputError(path + ": " + what + "; give the CSV file of the run that wrote the checkpoint, or a new file");
  };
  std::string line;
  if (!std::getline(in, line) || line != header) refuse("not a CSV of this run (its header differs)");
  const std::string want = csv_row(S, S.step);
  const std::string prefix = std::to_string(S.step) + ",";
  std::streamoff keep = -1;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // an unfinished last line
    if (line.rfind(prefix, 0) == 0) {
      if (line != want) refuse("its row for step " + std::to_string(S.step) + " differs from the checkpoint's state");
      keep = in.tellg();
      break;
    }
  }
  if (keep < 0) refuse("no complete row for step " + std::to_string(S.step) + ", the checkpoint's step");
  in.close();
  if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0)
    throw OutputError(path + ": cannot cut the rows after step " + std::to_string(S.step) + ": " +
                      std::strerror(errno));
}

CheckpointWriter::CheckpointWriter(std::string path, int32_t every, RunIdentity id,
                                   std::vector<CheckpointSection> extra)
    : path_(std::move(path)), every_(every), id_(std::move(id)), extra_(std::move(extra)) {}

void CheckpointWriter::write(const State& S) {
  write_checkpoint(path_, S, id_, extra_);
  last_ = S.step;
}

void CheckpointWriter::on_step(const State& S, int32_t step) {
  if (every_ > 0 && step % every_ == 0) write(S);
}

void CheckpointWriter::on_end(const State& S, const RunEnd& e) {
  if (e.kind == EndKind::Interrupted && last_ != S.step) write(S);
}

}  // namespace plasmosim
