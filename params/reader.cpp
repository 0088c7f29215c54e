// The reading both formats share: the values line by line of the 122-line
// format, the overrides, the model's limit checks and the refusals of values
// the run's tables cannot hold (whether they fit the machine: params/memory.h).
#include "params/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "model/convert.h"
#include "model/errors.h"
#include "model/state.h"
#include "params/memory.h"
#include "params/table.h"

namespace plasmosim {

namespace {

constexpr size_t kMaxFileBytes = 64u << 20;

// The most classes whose field tables (36 bytes a class) the reader lays out
// without asking whether the run fits the machine.
constexpr int32_t kFieldsLaidOutUnchecked = 1000000;

// A refusal of the value of entry `e` (`reason`: the message after its place).
[[noreturn]] void refuse_at(const ParamEntry& e, const std::string& reason) {
  throw InputError(InputFields{.file = e.file, .line = e.line, .name = e.name, .reason = reason});
}

// A refusal of an override NAME=VALUE; `file`: the file it names no
// parameter of, when that is the reason.
[[noreturn]] void refuse_set(const std::string& name, const std::string& value, const std::string& reason,
                             const std::optional<std::string>& file = std::nullopt) {
  throw InputError(InputFields{.file = file, .name = name, .reason = reason, .setting = name + "=" + value});
}

// A refusal of the file at `path` as a whole (no line of it).
[[noreturn]] void refuse_file(const std::string& path, const std::string& reason) {
  throw InputError(InputFields{.file = path, .reason = reason});
}

// Parses an integer token; false when it is not one or does not fit.
bool parse_int(const std::string& tok, int32_t& out, std::string& why) {
  size_t k = 0;
  bool neg = false;
  if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) neg = tok[k++] == '-';
  if (k == tok.size()) {
    why = "expected an integer";
    return false;
  }
  int64_t v = 0;
  for (; k < tok.size(); ++k) {
    if (tok[k] < '0' || tok[k] > '9') {
      why = "expected an integer";
      return false;
    }
    v = v * 10 + (tok[k] - '0');
    if (v > 2147483648LL) {
      why = "integer out of the 4-byte range";
      return false;
    }
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) {
    why = "integer out of the 4-byte range";
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// Parses a real token (d, e or q exponent, or a signed exponent without a
// letter) straight to the nearest 4-byte real.
bool parse_real(const std::string& tok, float& out, std::string& why) {
  std::string s;
  size_t k = 0;
  why = "expected a real number";
  if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) s += tok[k++];
  size_t digits = 0;
  while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') s += tok[k++], ++digits;
  if (k < tok.size() && tok[k] == '.') {
    s += tok[k++];
    while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') s += tok[k++], ++digits;
  }
  if (digits == 0) {
    // inf / nan are well formed but no use to the model.
    std::string low;
    for (size_t q = k; q < tok.size(); ++q) low += static_cast<char>(std::tolower(static_cast<unsigned char>(tok[q])));
    if (low == "inf" || low == "infinity" || low == "nan" || low.rfind("nan(", 0) == 0) why = "not a finite number";
    return false;
  }
  if (k < tok.size()) {
    char c = tok[k];
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q') {
      ++k;
    } else if (c != '+' && c != '-') {
      return false;
    }
    s += 'e';
    if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) s += tok[k++];
    size_t ed = 0;
    while (k < tok.size() && tok[k] >= '0' && tok[k] <= '9') {
      if (ed < 9) s += tok[k];
      ++k, ++ed;
    }
    if (ed == 0 || k != tok.size()) return false;
    if (ed >= 9) {
      why = "real number out of the 4-byte range";
      return false;
    }
  }
  errno = 0;
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (std::isinf(v) || (errno == ERANGE && std::fabs(v) > 1.0f)) {
    why = "real number out of the 4-byte range";
    return false;
  }
  out = v;
  return true;
}

// Normalises an override name: "Fdil(2)" -> "Fdil2", "Idem(1,7)" -> "Idem".
std::string normalise_name(const std::string& name) {
  if (name.rfind("Idem", 0) == 0) return "Idem";
  std::string out;
  for (char c : name)
    if (c != '(' && c != ')' && c != ' ') out += c;
  return out;
}

// Stores the value of a table row where the run parameters keep it; values
// shared by every type or tied to Nclas are held aside in `aside`.
struct Aside {
  float pmov = 0, difg = 0, difl = 0, cini1 = 0, cinig = 0, cinil = 0;
  int32_t idem = 0;
};

void store(Params& P, Aside& a, const ParamInfo& info, const ParamEntry& e) {
  // Only integer rows hold a value a 4-byte integer can take; a real such as
  // a glucose amount of 1.2e11 is never converted to one.
  const int32_t iv = e.is_int ? static_cast<int32_t>(e.value) : 0;
  const auto fv = static_cast<float>(e.value);
  const std::string b = info.base;
  switch (info.index) {
    case ParamIndex::Phase: P.Ifase0[info.k] = iv; return;
    case ParamIndex::Type: P.Pmort[info.k] = fv; return;
    case ParamIndex::Glucose: (b == "Dif" ? a.difg : a.cinig) = fv; return;
    case ParamIndex::Lactate: (b == "Dif" ? a.difl : a.cinil) = fv; return;
    case ParamIndex::None: break;
  }
  static const std::map<std::string, int32_t Params::*> ints = {
      {"Unused3", &Params::Unused3}, {"Npas", &Params::Npas},   {"Nmax", &Params::Nmax},
      {"Ngrid", &Params::Ngrid},     {"Nperm", &Params::Nperm}, {"Nhalo", &Params::Nhalo},
      {"Nvord", &Params::Nvord},     {"Itria", &Params::Itria}, {"Nrad2", &Params::Nrad2},
      {"Nrad", &Params::Nrad},       {"Irel", &Params::Irel},   {"Kmix", &Params::Kmix},
      {"Mdil", &Params::Mdil},       {"Kdil", &Params::Kdil},   {"Mflux", &Params::Mflux},
      {"Kmed", &Params::Kmed},       {"Ddisp", &Params::Ddisp}, {"Nclas", &Params::Nclas},
      {"Minf", &Params::Minf},       {"Nfase", &Params::Nfase}, {"Ndiv0", &Params::Ndiv0},
      {"Maxage0", &Params::Maxage0}, {"Ivig0", &Params::Ivig0}, {"Neri0", &Params::Neri0},
      {"Iinf0", &Params::Iinf0},     {"Minf0", &Params::Minf0}};
  static const std::map<std::string, float Params::*> reals = {
      {"Fmed", &Params::Fmed},         {"Pinfa", &Params::Pinfa}, {"Pinfb", &Params::Pinfb}, {"Vfase", &Params::Vfase},
      {"Unused82", &Params::Unused82}, {"Sdem", &Params::Sdem},   {"Sinf0", &Params::Sinf0}, {"Pinf0", &Params::Pinf0}};
  if (auto it = ints.find(b); it != ints.end())
    P.*(it->second) = iv;
  else if (auto jt = reals.find(b); jt != reals.end())
    P.*(jt->second) = fv;
  else if (b == "Pmov")
    a.pmov = fv;
  else if (b == "Idem")
    a.idem = iv;
  else if (b == "Cini1")
    a.cini1 = fv;
  else if (b.rfind("Fdil", 0) == 0)
    P.Fdil[b[4] - '0'] = fv;
  else if (b.rfind("Parlim", 0) == 0)
    P.Parlim[b[6] - '0'] = fv;
}

std::string value_text(const ParamEntry& e) {
  return e.is_int ? std::to_string(static_cast<int64_t>(e.value)) : real_text(static_cast<float>(e.value));
}

}  // namespace

bool parse_int_token(const std::string& tok, int32_t& out, std::string& why) { return parse_int(tok, out, why); }
bool parse_real_token(const std::string& tok, float& out, std::string& why) { return parse_real(tok, out, why); }

double diffusion_stability_bound() {
  // The largest eigenvalue of the nine-point operator is 4 + 8/sqrt(2)
  // (the mode that alternates along one axis only).
  return 2.0 / (4.0 + 8.0 / std::sqrt(2.0));
}

std::string read_param_text(const std::string& path) {
  // Opened without waiting (a FIFO would wait for a writer), then refused
  // unless it is a regular file: a FIFO whose writer stays open, a device
  // that never ends, would hold the start-up for ever.  The opened file is
  // the one asked about (fstat), whatever is put at the path meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse_file(path, std::string("cannot open the parameter file: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) refuse_file(path, std::string("cannot open the parameter file: ") + std::strerror(errno));
  if (S_ISDIR(sb.st_mode)) refuse_file(path, "is a directory, not a parameter file");
  if (!S_ISREG(sb.st_mode))
    refuse_file(path, std::string("is ") + (S_ISFIFO(sb.st_mode) ? "a FIFO" : "a device or a socket") +
                          ", not a regular file; the file is read from the disk only");
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    refuse_file(path, std::string("cannot read the parameter file: ") + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse_file(path, std::string("cannot read the parameter file: ") + std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kMaxFileBytes)
      refuse_file(path, "larger than " + std::to_string(kMaxFileBytes >> 20) + " MB; not a parameter file");
  }
  return text;
}

ParamSet read_values(ValueSource& src, const std::string& file, const Overrides& ov_in, bool checked) {
  ParamSet ps;
  ps.file = file;
  Params& P = ps.p;
  const auto& table = param_table();
  struct Override {
    std::string name, value;
    bool used = false;
  };
  std::vector<Override> overrides;
  for (const auto& [n, v] : ov_in) overrides.push_back({normalise_name(n), v});

  std::vector<int> at(table.size(), -1);  // row -> place in ps.entries
  auto entry = [&](const char* name) -> const ParamEntry* {
    for (size_t r = 0; r < table.size(); ++r)
      if (table[r].index == ParamIndex::None && std::strcmp(table[r].base, name) == 0)
        return at[r] < 0 ? nullptr : &ps.entries[static_cast<size_t>(at[r])];
    return nullptr;
  };
  auto int_of = [&](const char* name) -> int64_t {
    const ParamEntry* e = entry(name);
    return e ? static_cast<int64_t>(e->value) : 0;
  };
  auto stop = [&](const std::string& what) { throw Stop("parameter file " + file + ": " + what); };

  // The file's own Nfase: a --set of Nfase above it asks for phases the file
  // does not hold, which only --set can give (a conversion leaves them 0).
  int64_t file_nfase = -1;

  // The rules that tie values together, keyed on the names of the values
  // they concern: each runs once, right after the line of the format that
  // completes those values is read (the model's limit checks stop the run
  // there, before any later line is read); rules that come due together run
  // in this order.
  struct Rule {
    std::vector<const char*> reads;
    std::function<void()> check;
  };
  auto below_halo = [&](const char* rad) {
    if (int_of(rad) + 1 > int_of("Nhalo"))
      stop(std::string(rad) + " = " + std::to_string(int_of(rad)) + " is not smaller than Nhalo = " +
           std::to_string(int_of("Nhalo")) + " (line " + std::to_string(entry(rad)->line) + ")");
  };
  const std::vector<Rule> rules = {
      {{"Nhalo"},
       [&] {
         if (int_of("Nhalo") > 5)
           stop("Nhalo = " + std::to_string(int_of("Nhalo")) + " exceeds the halo limit 5 (line " +
                std::to_string(entry("Nhalo")->line) + ")");
       }},
      {{"Nhalo", "Nrad2"}, [&] { below_halo("Nrad2"); }},
      {{"Nhalo", "Nrad"}, [&] { below_halo("Nrad"); }},
      {{"Nfase"},
       [&] {
         if (int_of("Nfase") > 5)
           stop("Nfase = " + std::to_string(int_of("Nfase")) + " exceeds the phase limit 5 (line " +
                std::to_string(entry("Nfase")->line) + ")");
       }},
      {{"Nclas", "Nfase"},
       [&] {
         if (int_of("Nfase") <= file_nfase) return;
         // More phases than the file holds: their durations and death
         // probabilities come along in the same command, or the run cannot
         // be set up.
         std::string missing;
         for (const auto& info : table) {
           if (!param_present(info, int_of("Nfase")) || param_present(info, file_nfase)) continue;
           const std::string name = param_name(info, int_of("Nclas"));
           bool given = false;
           for (const auto& o : overrides) given |= o.name == name;
           if (!given)
             missing += (missing.empty() ? " " : ", ") + name +
                        (info.type == ParamType::Int ? " (a duration in steps)" : " (a probability)");
         }
         // Said in the model's names alone: the values come by --set on the
         // command line, by the same call from Python.
         if (!missing.empty())
           refuse_at(*entry("Nfase"), "parameter Nfase = " + std::to_string(int_of("Nfase")) +
                                          ": the file holds the values of " +
                                          std::to_string(std::max<int64_t>(file_nfase, 0)) +
                                          " phases; the new phases' values are to be set with it:" + missing);
       }},
  };
  std::vector<char> ran(rules.size(), 0);

  // The reads, line by line of the format, each followed by the rules it
  // brings due.
  int prev = 0;
  for (size_t r = 0; r < table.size();) {
    const int line = table[r].line;
    const int64_t nclas = int_of("Nclas"), nfase = int_of("Nfase");
    std::vector<SourceValue> slots, added;
    for (; r < table.size() && table[r].line == line; ++r) {
      if ((table[r].index == ParamIndex::Phase || table[r].index == ParamIndex::Type) && nfase > 5)
        refuse_at(*entry("Nfase"),
                  "parameter Nfase = " + std::to_string(nfase) + ": the format holds at most 5 phases");
      if (!param_present(table[r], nfase)) continue;
      SourceValue v;
      v.row = static_cast<int>(r);
      v.name = param_name(table[r], nclas);
      v.is_int = table[r].type == ParamType::Int;
      (file_nfase >= 0 && !param_present(table[r], file_nfase) ? added : slots).push_back(v);
    }
    src.read_line(line, line - prev - 1, slots);
    prev = line;
    for (auto& a : added) {
      const ParamEntry* n = entry("Nfase");
      a.file = slots.empty() ? n->file : slots.back().file;
      a.line = slots.empty() ? n->line : slots.back().line;
      slots.push_back(a);
    }
    for (auto& s : slots) {
      if (s.name == "Nfase") file_nfase = s.i;
      ParamEntry e;
      e.name = s.name;
      e.line = s.line;
      e.file = s.file.empty() ? file : s.file;
      e.row = s.row;
      e.is_int = s.is_int;
      for (auto& o : overrides) {
        if (o.name != s.name) continue;
        std::string why;
        bool ok = s.is_int ? parse_int(o.value, s.i, why) : parse_real(o.value, s.f, why);
        if (!ok) refuse_set(o.name, o.value, why);
        o.used = true;
        e.overridden = true;
      }
      e.value = s.is_int ? static_cast<double>(s.i) : static_cast<double>(s.f);
      at[static_cast<size_t>(s.row)] = static_cast<int>(ps.entries.size());
      ps.entries.push_back(e);
    }
    if (!checked) continue;
    for (size_t k = 0; k < rules.size(); ++k)
      if (!ran[k] && std::all_of(rules[k].reads.begin(), rules[k].reads.end(),
                                 [&](const char* n) { return entry(n) != nullptr; })) {
        ran[k] = 1;
        rules[k].check();
      }
  }
  src.finish(ps);
  for (const auto& o : overrides) {
    if (o.used) continue;
    std::vector<std::string> names;
    for (const auto& e : ps.entries) names.push_back(e.name);
    refuse_set(o.name, o.value,
               "no parameter of that name in " + file + " (nearest: " + nearest_name(o.name, names) + ")", file);
  }

  // The run parameters, and the values every type shares.
  Aside a;
  for (const auto& e : ps.entries) store(P, a, table[static_cast<size_t>(e.row)], e);
  const int n = P.Nclas;
  const int f = P.Nfase;
  const bool nclas_ok = n >= 1 && n <= INT32_MAX - 2;
  for (int t = 0; t <= 5; ++t) {
    if (t <= f) {
      P.Pmov[t] = a.pmov;
      P.Maxage[t] = P.Maxage0;
    }
  }
  P.Lacmax = 1113000;
  P.Iedat = 1;
  P.Iper[1] = 1;
  P.Nfreq = 1;
  P.Nsortmax = 15000;
  auto fill_fields = [&] {
    if (!nclas_ok) return;
    P.size_fields(n);
    P.Dif[n + 1] = a.difg;
    P.Dif[n + 2] = a.difl;
    P.Idem[1][n + 1] = a.idem;
    P.Cini[1] = a.cini1;
    for (int k = 2; k <= n; ++k) P.Cini[k] = 0.0f;
    P.Cini[n + 1] = a.cinig;
    P.Cini[n + 2] = a.cinil;
    P.Nsubs = n + 2;
    P.Frac[0] = 0.0f;
    P.Frac[n + 1] = 0.8f;
  };
  // (Nclas near the 4-byte limit is refused below, after this is set)
  P.Nsubs = static_cast<int32_t>(std::min<int64_t>(int64_t{n} + 2, INT32_MAX));
  if (!checked) {
    // (a conversion: no tables beyond what the values need)
    if (nclas_ok && n <= kFieldsLaidOutUnchecked) fill_fields();
    return ps;
  }

  // Refusals: values the tables or the 4-byte integers cannot hold.  First
  // each value against its range in the table, then the rules that tie
  // several values together.
  auto refuse_entry = [&](const ParamEntry& e, const std::string& allowed) {
    refuse_at(e, "parameter " + e.name + " = " + value_text(e) +
                     " is outside what the model can hold (allowed: " + allowed + ")");
  };
  auto refuse = [&](const char* name, const std::string& allowed) { refuse_entry(*entry(name), allowed); };
  for (const auto& e : ps.entries) {
    const ParamInfo& info = table[static_cast<size_t>(e.row)];
    if (e.value < info.lo || e.value > info.hi) refuse_entry(e, range_text(info));
  }
  if (P.Nhalo > P.Ngrid) refuse("Nhalo", "at most Ngrid = " + std::to_string(P.Ngrid));
  if (!(a.pmov <= static_cast<float>(P.Nhalo))) refuse("Pmov", "0.." + std::to_string(P.Nhalo) + " (Nhalo)");
  // The initial infection ages are drawn by rejection, h = INT((Minf0 +
  // 3*Sinf0)*u) + 1 taken when h >= 1 and under its bound: a negative mean
  // age is never accepted, and a draw range of 2^31 or more in either
  // direction holds steps no 4-byte integer can.  Inside that range every
  // draw ends: u = 0 gives h = 1, which a negative spread puts on the
  // plateau (1 <= Minf0 - Sinf0), and a draw range at or below 0 gives h = 1
  // or less (only 1 taken).  (A mean age of 0 stops the start where no draw
  // can be accepted.)
  if (P.Iinf0 == 1) {
    if (P.Minf0 < 0) refuse("Minf0", "0 or more when Iinf0 = 1");
    if (!(std::fabs(P.Minf0 + 3.0 * P.Sinf0) < 2147483648.0))
      refuse("Sinf0", "Minf0 + 3*Sinf0 between -2^31 and 2^31 when Iinf0 = 1");
  }
  if (P.Iinf0 == 2 && P.Minf0 < 0) refuse("Minf0", "0 or more when Iinf0 = 2");
  // Phases beyond the age table cannot be lived through, and keep the sums
  // of the phases inside the 4-byte integers.  (The stage table reaches the
  // longest cycle the phases allow.)
  for (int k = 1; k <= f - 1; ++k) {
    const int64_t lo = INT(P.Ifase0[k] * (static_cast<double>(P.Vfase) * 1.96f + 1.0));
    const int64_t hi = INT(P.Ifase0[k] * (static_cast<double>(P.Vfase) * -1.96f + 1.0));
    if (lo == INT32_MIN || hi == INT32_MIN || std::min(lo, hi) < -20000 || std::max(lo, hi) > 20000)
      refuse_entry(
          ps.entries[static_cast<size_t>(at[static_cast<size_t>(find_param("Ifase0" + std::to_string(k), n, f))])],
          "phases of -20000..20000 steps, the spread Vfase included");
  }
  {
    const double sites = static_cast<double>(P.Ngrid) * P.Ngrid;
    for (const auto& e : ps.entries) {
      const ParamInfo& info = table[static_cast<size_t>(e.row)];
      if (std::strcmp(info.base, "Cini") != 0 && std::strcmp(info.base, "Cini1") != 0) continue;
      if (!(std::fabs(static_cast<float>(e.value) / sites) < 2147483647.0))
        refuse_entry(e, "an amount per site below 2^31");
    }
  }
  // Whether the run fits the machine is checked by whoever sets it up
  // (params/memory.h).  The parameters' own field tables are laid out here,
  // though: those of more classes than kFieldsLaidOutUnchecked only once the
  // run is known to fit the machine, so that a file asking for more is
  // refused as that check refuses it instead of ended by the laying out.
  if (n > kFieldsLaidOutUnchecked) check_memory(ps);
  fill_fields();
  return ps;
}

}  // namespace plasmosim