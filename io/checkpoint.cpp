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
#include <sstream>
#include <stdexcept>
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
static_assert(sizeof(int32_t) == 4 && sizeof(float) == 4);

// Entries of a table indexed by medium field, for Nclas classes.
size_t field_entries(int32_t nclas) { return static_cast<size_t>(std::max<int64_t>(kFieldEntries, nclas + 3LL)); }

static_assert(sizeof(float) == 4 && sizeof(double) == 8);

constexpr uint32_t kByteOrder = 0x01020304u;
constexpr size_t kHeader = 8 + 4 + 4 + 8;  // magic, version, byte order, length
constexpr size_t kTrailer = 8;             // checksum

// A damaged or unfitting checkpoint (turned into an InputError naming the file).
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the bytes of a checkpoint go: a string, a count, or a file.
struct StringSink {
  std::string buf;
  void write(const void* p, size_t n) { buf.append(static_cast<const char*>(p), n); }
};

struct CountSink {
  uint64_t n = 0;
  void write(const void*, size_t k) { n += k; }
};

template <class Sink>
class Out {
 public:
  explicit Out(Sink& s) : s_(s) {}
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    s_.write(&v, sizeof v);
  }
  template <class T>
  void arr(const T* p, size_t n) {
    put<uint64_t>(n);
    if (n) s_.write(p, n * sizeof(T));
  }
  void str(const std::string& s) { arr(s.data(), s.size()); }
  void params(const Params& p) {
    const size_t n = field_entries(p.Nclas);
    param_members(p, [&](const auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (std::is_arithmetic_v<M> || std::is_array_v<M>) {
        put(m);
      } else {
        for (size_t k = 0; k < n; ++k) put(k < m.size() ? m[k] : typename M::value_type{});
      }
    });
  }

 private:
  Sink& s_;
};

std::string params_bytes(const Params& p) {
  StringSink s;
  Out(s).params(p);
  return s.buf;
}

class In {
 public:
  In(const std::string& b, size_t pos, size_t end) : b_(b), pos_(pos), end_(end) {}
  template <class T>
  T get(const char* what) {
    T v;
    need(sizeof v, what);
    std::memcpy(&v, b_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  // A table whose length must be `n` elements.
  template <class T>
  void arr(T* p, size_t n, const char* what) {
    const uint64_t m = get<uint64_t>(what);
    if (m != n)
      throw Bad(std::string(what) + ": holds " + std::to_string(m) + " entries where this run has " +
                std::to_string(n));
    need(n * sizeof(T), what);
    if (n) std::memcpy(static_cast<void*>(p), b_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
  }
  std::string str(const char* what) {
    const uint64_t m = get<uint64_t>(what);
    need(m, what);
    std::string s = b_.substr(pos_, m);
    pos_ += m;
    return s;
  }
  size_t left() const { return end_ - pos_; }
  Params params(const char* what) {
    Params p;
    param_members(p, [&](auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (std::is_arithmetic_v<M>) {
        m = get<M>(what);
      } else if constexpr (std::is_array_v<M>) {
        for (auto& v : m) v = get<std::remove_extent_t<M>>(what);
      } else {
        // Nclas comes before every table indexed by field.
        const size_t n = field_entries(p.Nclas);
        need(n * sizeof(typename M::value_type), what);
        m.resize(n);
        for (auto& v : m) v = get<typename M::value_type>(what);
      }
    });
    return p;
  }

 private:
  void need(uint64_t n, const char* what) {
    if (n > end_ - pos_) throw Bad(std::string("ends inside ") + what);
  }
  const std::string& b_;
  size_t pos_, end_;
};

// ---- the model's part ----

template <class Sink>
void save_model(const State& S, Out<Sink>& o) {
  o.params(S);
  o.params(S.initial);
  o.put(S.rec_capacity);

  const int32_t used = S.records_in_use();
  o.put(S.Npt);
  o.put(S.Ifree[0]);
  // Ifree and Iorder beyond their counts keep values no step reads again;
  // they are kept all the same (they never reach past the records in use).
  o.arr(S.Ifree.data() + 1, static_cast<size_t>(used));
  o.arr(S.Ind.data(), static_cast<size_t>(used) * kRecFields);
  o.arr(S.Iorder.data() + 1, static_cast<size_t>(used));

  o.arr(S.Nocu.data(), S.Nocu.size());
  o.arr(S.Ntype, 6);
  o.arr(S.Nstage.data(), S.Nstage.size());
  o.put(S.Ninft);
  o.put(S.Iperci);
  o.arr(S.Iperc, 6);

  // The medium: the planes as they lie in memory, and which plane is which
  // field (the ageing of the free parasites passes the planes along).
  const size_t n = static_cast<size_t>(S.sites());
  std::vector<int32_t> order;
  for (int k = 1; k <= S.Nsubs; ++k) order.push_back(static_cast<int32_t>((S.plane[k] - S.cmed_store.data()) / n));
  o.arr(order.data(), order.size());
  o.arr(S.cmed_store.data(), S.cmed_store.size());
  o.arr(S.Ctot.data(), S.Ctot.size());
  o.arr(S.Cpar.data(), S.Cpar.size());
  o.put(S.Nfreep);

  o.arr(S.fold.data(), S.fold.size());
  o.arr(S.Isitord.data(), S.Isitord.size());
  o.arr(S.Nsq, kMaxHalo + 1);
  o.arr(S.Nring, kMaxHalo + 1);
  o.arr(&S.Ioff[0][0][0], sizeof S.Ioff / sizeof(int32_t));

  o.arr(S.Ifase, 6);
  o.arr(S.Ifasac, 6);
  o.put(S.Ndiv);

  o.put(S.Nsort);
  o.put(S.Kflux);
  o.put(S.Imix);
  o.put(S.Idil);
  o.put(S.step);

  const Streams& r = S.rs;
  Streams::each_seed(r, [&](uint32_t v) { o.put(v); });
  o.put(static_cast<uint8_t>(r.g05.saved_flag ? 1 : 0));
  o.put(r.g05.saved);
  o.put(r.g05.uniforms);

  o.arr(S.Lap.data(), S.Lap.size());
  o.arr(S.Lap_row.data(), S.Lap_row.size());
  o.put(S.last_fraction);
  o.put(S.last_type);
  o.put(S.Nzero);
}

// The checks that keep a restored state within its tables: every index the
// model takes from the saved values must point inside them, and the tallies
// and totals must agree with the records and fields as they do in a run.
void check_restored(const State& S) {
  try {
    check_invariants(S);
  } catch (const Stop& e) {
    throw Bad(e.what());
  }
}

void load_model(const std::string& blob, const Params& p, State& S) {
  In in(blob, 0, blob.size());
  Params cur = in.params("the parameters");
  Params init = in.params("the parameters");
  // The run's own parameters must be those the checkpoint started from (as
  // bytes: a NaN is the same NaN); of the values a run changes, only Kdil
  // (subculture mode 2) and Irel (set to 2 by a release) may differ, and
  // only to what the model sets them to.
  auto bytes_of = params_bytes;
  const std::string init_bytes = bytes_of(init);
  if (init_bytes != bytes_of(p)) throw Bad("its parameters differ from this run's");
  {
    Params c = cur;
    const bool kdil_ok = c.Kdil == init.Kdil || c.Kdil == 240 || c.Kdil == 720;
    const bool irel_ok = c.Irel == init.Irel || c.Irel == 2;
    c.Kdil = init.Kdil;
    c.Irel = init.Irel;
    if (!kdil_ok || !irel_ok || bytes_of(c) != init_bytes)
      throw Bad("the parameters changed during the run beyond what the model changes");
  }
  const int32_t cap = in.get<int32_t>("the record capacity");
  if (cap < 1 || cap > record_table(p)) throw Bad("record capacity " + std::to_string(cap));

  static_cast<Params&>(S) = cur;
  S.allocate(cap);  // lays out the tables for these parameters
  S.initial = init;

  S.Npt = in.get<int32_t>("Npt");
  const int32_t nfree = in.get<int32_t>("the free-slot count");
  if (S.Npt < 0 || nfree < 0 || static_cast<int64_t>(S.Npt) + nfree > cap)
    throw Bad("Npt = " + std::to_string(S.Npt) + " with " + std::to_string(nfree) + " free slots");
  S.Ifree[0] = nfree;
  const size_t used = static_cast<size_t>(S.records_in_use());
  in.arr(S.Ifree.data() + 1, used, "the free-slot stack");
  in.arr(S.Ind.data(), used * kRecFields, "the records");
  in.arr(S.Iorder.data() + 1, used, "the visiting order");

  in.arr(S.Nocu.data(), S.Nocu.size(), "the site occupancy");
  in.arr(S.Ntype, 6, "Ntype");
  in.arr(S.Nstage.data(), S.Nstage.size(), "Nstage");
  S.Ninft = in.get<int32_t>("Ninft");
  S.Iperci = in.get<int32_t>("Iperci");
  in.arr(S.Iperc, 6, "Iperc");

  std::vector<int32_t> order(static_cast<size_t>(S.Nsubs));
  in.arr(order.data(), order.size(), "the plane order");
  std::vector<bool> seen(order.size(), false);
  for (int32_t v : order) {
    if (v < 0 || v >= S.Nsubs || seen[static_cast<size_t>(v)]) throw Bad("the plane order is no permutation");
    seen[static_cast<size_t>(v)] = true;
  }
  in.arr(S.cmed_store.data(), S.cmed_store.size(), "the medium");
  const size_t n = static_cast<size_t>(S.sites());
  for (int k = 1; k <= S.Nsubs; ++k) S.plane[k] = S.cmed_store.data() + n * static_cast<size_t>(order[k - 1]);
  in.arr(S.Ctot.data(), S.Ctot.size(), "Ctot");
  in.arr(S.Cpar.data(), S.Cpar.size(), "Cpar");
  S.Nfreep = in.get<int32_t>("Nfreep");

  in.arr(S.fold.data(), S.fold.size(), "the wrap table");
  in.arr(S.Isitord.data(), S.Isitord.size(), "the random site orders");
  in.arr(S.Nsq, kMaxHalo + 1, "Nsq");
  in.arr(S.Nring, kMaxHalo + 1, "Nring");
  in.arr(&S.Ioff[0][0][0], sizeof S.Ioff / sizeof(int32_t), "the neighbourhood offsets");

  in.arr(S.Ifase, 6, "Ifase");
  in.arr(S.Ifasac, 6, "Ifasac");
  S.Ndiv = in.get<int32_t>("Ndiv");

  S.Nsort = in.get<int32_t>("Nsort");
  S.Kflux = in.get<int32_t>("Kflux");
  S.Imix = in.get<int32_t>("Imix");
  S.Idil = in.get<int32_t>("Idil");
  S.step = in.get<int32_t>("the step");

  Streams& r = S.rs;
  Streams::each_seed(r, [&](uint32_t& v) { v = in.get<uint32_t>("the random streams"); });
  const uint8_t flag = in.get<uint8_t>("the random streams");
  if (flag > 1) throw Bad("the normal deviate stream's flag");
  r.g05.saved_flag = flag == 1;
  r.g05.saved = in.get<float>("the random streams");
  r.g05.uniforms = in.get<uint64_t>("the random streams");

  in.arr(S.Lap.data(), S.Lap.size(), "ACTUAL's work array");
  in.arr(S.Lap_row.data(), S.Lap_row.size(), "ACTUAL's work array");
  S.last_fraction = in.get<double>("ACTUAL's values");
  S.last_type = in.get<int32_t>("ACTUAL's values");
  S.Nzero = in.get<int32_t>("ACTUAL's values");
  if (in.left() != 0) throw Bad("the model's part has " + std::to_string(in.left()) + " bytes too many");
  check_restored(S);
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

// The sections of the other parts of the run, as their bytes.
using SectionBytes = std::vector<std::pair<std::string, std::string>>;

SectionBytes save_sections(const std::vector<CheckpointSection>& extra) {
  SectionBytes out;
  for (const auto& sec : extra) {
    std::ostringstream os(std::ios::binary);
    sec.save(os);
    if (!os) throw OutputError("checkpoint: the " + sec.tag + " could not be saved");
    out.emplace_back(sec.tag, os.str());
  }
  return out;
}

// Everything of the file before its checksum; `len` is the file's length.
// The model goes straight from the state's tables to the sink.
template <class Sink>
void put_checkpoint(Sink& sink, uint64_t len, const State& S, const RunIdentity& id, const SectionBytes& sections) {
  Out o(sink);
  sink.write(kCheckpointMagic, sizeof kCheckpointMagic);
  o.put(kCheckpointVersion);
  o.put(kByteOrder);
  o.put(len);
  o.put(S.step);
  o.put(id.seed);
  o.put(id.record_capacity);
  o.put(static_cast<uint32_t>(id.params.size()));
  for (const auto& [name, value] : id.params) {
    o.str(name);
    o.str(value);
  }
  CountSink model;
  Out counted(model);
  save_model(S, counted);
  o.put(model.n);
  save_model(S, o);
  o.put(static_cast<uint32_t>(sections.size()));
  for (const auto& [tag, bytes] : sections) {
    o.str(tag);
    o.str(bytes);
  }
}

uint64_t checkpoint_length(const State& S, const RunIdentity& id, const SectionBytes& sections) {
  CountSink c;
  put_checkpoint(c, 0, S, id, sections);
  return c.n + kTrailer;
}

// Bytes on their way to a file through a buffer of 1 MB (a large table goes
// straight from its place in memory), their checksum kept as they pass.
class FileSink {
 public:
  explicit FileSink(AtomicFile& f) : f_(f) { buf_.reserve(kBuffer); }
  void write(const void* p, size_t n) {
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
  const SectionBytes sections = save_sections(extra);
  StringSink s;
  put_checkpoint(s, checkpoint_length(S, id, sections), S, id, sections);
  const uint64_t sum = fnv1a64(s.buf.data(), s.buf.size());
  s.write(&sum, sizeof sum);
  return s.buf;
}

void write_checkpoint(const std::string& path, const State& S, const RunIdentity& id,
                      const std::vector<CheckpointSection>& extra) {
  const SectionBytes sections = save_sections(extra);
  AtomicFile f(path);
  FileSink sink(f);
  put_checkpoint(sink, checkpoint_length(S, id, sections), S, id, sections);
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
  In head(b, sizeof kCheckpointMagic, kHeader);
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
    In in(b, kHeader, b.size() - kTrailer);
    c.step = in.get<int32_t>("the step");
    c.id.seed = in.get<uint64_t>("the seed");
    c.id.record_capacity = in.get<int32_t>("the record capacity");
    const uint32_t np = in.get<uint32_t>("the parameters");
    for (uint32_t k = 0; k < np; ++k) {
      std::string name = in.str("the parameters");
      std::string value = in.str("the parameters");
      c.id.params.emplace_back(std::move(name), std::move(value));
    }
    c.model = in.str("the model");
    const uint32_t ns = in.get<uint32_t>("the sections");
    for (uint32_t k = 0; k < ns; ++k) {
      std::string tag = in.str("the sections");
      std::string data = in.str("the sections");
      c.sections.emplace_back(std::move(tag), std::move(data));
    }
    if (in.left() != 0) throw Bad(std::to_string(in.left()) + " bytes left over");
  } catch (const Bad& e) {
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
  } catch (const Bad& e) {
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
    std::istringstream is(*data, std::ios::binary);
    try {
      sec.load(is);
    } catch (const std::exception& e) {
      throw InputError(c.path + ": the " + sec.tag + " cannot be restored: " + e.what());
    }
    if (is.bad() || is.fail()) throw InputError(c.path + ": the " + sec.tag + " cannot be restored: short data");
    if (is.peek() != std::char_traits<char>::eof())
      throw InputError(c.path + ": the " + sec.tag + " cannot be restored: " +
                       std::to_string(data->size() - static_cast<size_t>(is.tellg())) + " bytes too many");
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
