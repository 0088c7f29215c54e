// LLEGIR: the parameter file reader.
//
// The file is read line by line in list-directed form: values separated by
// blanks or commas, a read that needs more values than its line holds
// continues on the following lines, values left over on the last line used
// are ignored, and a label line is skipped whole.  Also understood, as a
// list-directed read does: a null value (two commas) and a slash, which both
// leave the value unchanged, and the repeat form r*c.
#include "params/llegir.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/convert.h"
#include "model/errors.h"
#include "model/state.h"

namespace plasmosim {

namespace {

constexpr size_t kMaxFileBytes = 64u << 20;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
    if (out.size() > 40) {
      out += "...";
      break;
    }
  }
  return out + "'";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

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
    if (low == "inf" || low == "infinity" || low == "nan" || low.rfind("nan(", 0) == 0)
      why = "not a finite number";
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

// One value a read asks for.
struct Slot {
  std::string name;
  bool is_int;
  int32_t* i = nullptr;
  float* f = nullptr;
};

class Reader {
 public:
  Reader(const std::string& text, const std::string& file, const Overrides& ov, ParamSet& ps)
      : file_(file), ps_(ps) {
    std::string cur;
    for (char c : text) {
      if (c == '\n') {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines_.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) {
      if (cur.back() == '\r') cur.pop_back();
      lines_.push_back(cur);
    }
    for (const auto& [name, value] : ov) overrides_.emplace_back(name, value, false);
  }

  int line() const { return static_cast<int>(next_) ; }  // last line consumed (1-based)

  void labels(int n, int expect_line) {
    for (int k = 0; k < n; ++k) {
      if (next_ >= lines_.size())
        throw InputError(where(static_cast<int>(next_) + 1) + "the file ends here; expected the label line " +
                         std::to_string(expect_line + k) + " of 122");
      ++next_;
    }
  }

  // Reads the values of one list-directed read; the read starts on a new line.
  void values(const std::vector<Slot>& slots, int expect_line) {
    const int first = static_cast<int>(next_) + 1;
    if (next_ >= lines_.size()) {
      std::string what = slots.empty() ? std::string("an empty value line") : "a value for " + slots[0].name;
      throw InputError(where(first) + "the file ends here; expected " + what + " (line " +
                       std::to_string(expect_line) + " of 122)");
    }
    size_t k = 0;       // slot being filled
    int repeat = 0;     // copies left of a repeated value
    std::string rtok;   // the repeated token (empty: null values)
    bool done = false;  // a slash ended the read
    const std::string* ln = &lines_[next_++];
    size_t pos = 0;
    while (k < slots.size() && !done) {
      if (repeat > 0) {
        if (!rtok.empty()) assign(slots[k], rtok, static_cast<int>(next_));
        ++k, --repeat;
        continue;
      }
      while (pos < ln->size() && is_blank((*ln)[pos])) ++pos;
      if (pos >= ln->size()) {
        if (next_ >= lines_.size())
          throw InputError(where(static_cast<int>(next_) + 1) + "the file ends here; expected a value for " +
                           slots[k].name + " (started on line " + std::to_string(first) + ")");
        ln = &lines_[next_++];
        pos = 0;
        continue;
      }
      char c = (*ln)[pos];
      if (c == ',') {  // null value
        ++pos, ++k;
        continue;
      }
      if (c == '/') {
        done = true;
        break;
      }
      size_t start = pos;
      while (pos < ln->size() && !is_blank((*ln)[pos]) && (*ln)[pos] != ',' && (*ln)[pos] != '/') ++pos;
      std::string tok = ln->substr(start, pos - start);
      while (pos < ln->size() && is_blank((*ln)[pos])) ++pos;
      if (pos < ln->size() && (*ln)[pos] == ',') ++pos;
      size_t star = tok.find('*');
      if (star != std::string::npos) {
        int32_t r = 0;
        std::string why;
        if (!parse_int(tok.substr(0, star), r, why) || r < 1)
          throw InputError(where(static_cast<int>(next_)) + "parameter " + slots[k].name +
                           ": bad repeat count in " + quote(tok));
        repeat = r;
        rtok = tok.substr(star + 1);
        continue;
      }
      assign(slots[k], tok, static_cast<int>(next_));
      ++k;
    }
    for (const auto& s : slots) record(s, first);
  }

  void finish() {
    for (const auto& [name, value, used] : overrides_)
      if (!used) throw InputError("--set " + name + "=" + value + ": no parameter of that name in " + file_);
  }

  std::string where(int line) const { return file_ + ":" + std::to_string(line) + ": "; }

 private:
  void assign(const Slot& s, const std::string& tok, int line) {
    std::string why;
    bool ok = s.is_int ? parse_int(tok, *s.i, why) : parse_real(tok, *s.f, why);
    if (!ok)
      throw InputError(where(line) + "parameter " + s.name + ": " + why + ", found " + quote(tok));
  }

  void record(const Slot& s, int line) {
    ParamEntry e;
    e.name = s.name;
    e.line = line;
    e.is_int = s.is_int;
    for (auto& [name, value, used] : overrides_) {
      if (name != s.name) continue;
      std::string why;
      bool ok = s.is_int ? parse_int(value, *s.i, why) : parse_real(value, *s.f, why);
      if (!ok) throw InputError("--set " + name + "=" + value + ": " + why);
      used = true;
      e.overridden = true;
    }
    e.value = s.is_int ? static_cast<double>(*s.i) : static_cast<double>(*s.f);
    ps_.entries.push_back(e);
  }

  std::string file_;
  ParamSet& ps_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::vector<std::tuple<std::string, std::string, bool>> overrides_;
};

Slot I(const std::string& n, int32_t& v) { return Slot{n, true, &v, nullptr}; }
Slot R(const std::string& n, float& v) { return Slot{n, false, nullptr, &v}; }

// Normalises an override name: "Fdil(2)" -> "Fdil2", "Idem(1,7)" -> "Idem".
std::string normalise_name(const std::string& name) {
  if (name.rfind("Idem", 0) == 0) return "Idem";
  std::string out;
  for (char c : name)
    if (c != '(' && c != ')' && c != ' ') out += c;
  return out;
}

int line_of(const ParamSet& ps, const std::string& name) {
  for (const auto& e : ps.entries)
    if (e.name == name) return e.line;
  return 0;
}

}  // namespace

double diffusion_stability_bound() {
  // The largest eigenvalue of the nine-point operator is 4 + 8/sqrt(2)
  // (the mode that alternates along one axis only).
  return 2.0 / (4.0 + 8.0 / std::sqrt(2.0));
}

std::string param_file_name(const std::optional<std::string>& arg) {
  if (arg && !arg->empty()) return *arg;
  if (const char* env = std::getenv("FORT12"); env && *env) return env;
  return "fort.12";
}

std::string read_param_text(const std::string& path) {
  // Opened without waiting, so that a named pipe nobody writes to reads as
  // an empty file instead of blocking the start-up for ever; reads block as
  // usual afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw InputError(path + ": cannot open the parameter file: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) throw InputError(path + ": cannot open the parameter file: " + std::strerror(errno));
  if (S_ISDIR(sb.st_mode)) throw InputError(path + ": is a directory, not a parameter file");
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    throw InputError(path + ": cannot read the parameter file: " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InputError(path + ": cannot read the parameter file: " + std::strerror(errno));
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kMaxFileBytes)
      throw InputError(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) +
                       " MB; not a parameter file");
  }
  return text;
}

namespace {

// A byte count from a control file of the kernel ("max" or anything else
// unreadable: no limit).
uint64_t limit_from(const std::string& path) {
  std::ifstream in(path);
  unsigned long long v = 0;
  if (!(in >> v)) return UINT64_MAX;
  return v;
}

std::string bytes_text(unsigned __int128 b) {
  if (b > UINT64_MAX) return "more than 2^64";
  return std::to_string(static_cast<uint64_t>(b));
}

}  // namespace

uint64_t memory_available() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  uint64_t m = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : UINT64_MAX;
  // A control group's limit, or the process's own, may hold a run to less:
  // past it the run would be killed, not refused.
  std::string group;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("0::", 0) == 0) group = line.substr(3);
  }
  for (std::string dir = group; !dir.empty() && dir != "/"; dir = dir.substr(0, dir.find_last_of('/')))
    m = std::min(m, limit_from("/sys/fs/cgroup" + dir + "/memory.max"));
  m = std::min(m, limit_from("/sys/fs/cgroup/memory.max"));
  m = std::min(m, limit_from("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl {};
    if (::getrlimit(which, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) m = std::min<uint64_t>(m, rl.rlim_cur);
  }
  return m;
}

void check_memory(const ParamSet& ps, uint64_t available) {
  const Params& p = ps.p;
  const unsigned __int128 need = State::bytes_for(p);
  if (need <= available) return;
  // The parameter named is the one whose tables weigh most: the records
  // (the initial culture or the fresh cells of a dilution), the medium's
  // parasite classes, or the lattice with all its other tables.
  std::string name;
  const int64_t records = std::max<int64_t>(records_needed(p, &name), kBaseRecords);
  const unsigned __int128 sites = static_cast<unsigned __int128>(p.Ngrid) * static_cast<unsigned __int128>(p.Ngrid);
  const unsigned __int128 record_bytes = static_cast<unsigned __int128>(records) * (kRecFields + 2) * sizeof(int32_t);
  const unsigned __int128 class_bytes = (sites + 3) * static_cast<unsigned __int128>(p.Nclas) * sizeof(double);
  if (record_bytes * 2 < need) name = class_bytes * 2 >= need ? "Nclas" : "Ngrid";
  std::string value;
  for (const auto& e : ps.entries)
    if (e.name == name) {
      if (e.is_int) {
        value = std::to_string(static_cast<int64_t>(e.value));
      } else {
        char buf[32];
        value.assign(buf, std::to_chars(buf, buf + sizeof buf, static_cast<float>(e.value)).ptr);
      }
    }
  throw InputError(ps.file + ":" + std::to_string(line_of(ps, name)) + ": parameter " + name + " = " + value +
                   ": the run's tables need " + bytes_text(need) + " bytes of memory, more than the " +
                   std::to_string(available) + " bytes this machine has for it");
}

ParamSet LLEGIR_file(const std::string& path, const Overrides& ov) {
  return LLEGIR(read_param_text(path), path, ov);
}

ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov) {
  return LLEGIR(text, file, ov, memory_available());
}

ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov_in, uint64_t memory) {
  ParamSet ps;
  ps.file = file;
  Params& P = ps.p;
  Overrides ov;
  for (const auto& [n, v] : ov_in) ov.emplace_back(normalise_name(n), v);
  Reader rd(text, file, ov, ps);

  auto stop = [&](const std::string& what) { throw Stop("parameter file " + file + ": " + what); };

  float pmov = 0;
  rd.labels(2, 1);
  rd.values({I("Unused3", P.Unused3)}, 3);
  rd.labels(2, 4);
  rd.values({I("Npas", P.Npas)}, 6);
  rd.labels(2, 7);
  rd.values({I("Nmax", P.Nmax)}, 9);
  rd.labels(2, 10);
  rd.values({I("Ngrid", P.Ngrid)}, 12);
  rd.labels(1, 13);
  rd.values({I("Nperm", P.Nperm)}, 14);
  rd.labels(1, 15);
  rd.values({I("Nhalo", P.Nhalo)}, 16);
  if (P.Nhalo > 5) stop("Nhalo = " + std::to_string(P.Nhalo) + " exceeds the halo limit 5 (line " +
                        std::to_string(line_of(ps, "Nhalo")) + ")");
  rd.labels(1, 17);
  rd.values({I("Nvord", P.Nvord)}, 18);
  rd.labels(1, 19);
  rd.values({I("Itria", P.Itria)}, 20);
  rd.labels(1, 21);
  rd.values({R("Pmov", pmov)}, 22);
  rd.labels(1, 23);
  rd.values({I("Nrad2", P.Nrad2)}, 24);
  if (static_cast<int64_t>(P.Nrad2) + 1 > P.Nhalo)
    stop("Nrad2 = " + std::to_string(P.Nrad2) + " is not smaller than Nhalo = " + std::to_string(P.Nhalo) +
         " (line " + std::to_string(line_of(ps, "Nrad2")) + ")");
  rd.labels(1, 25);
  rd.values({I("Nrad", P.Nrad)}, 26);
  if (static_cast<int64_t>(P.Nrad) + 1 > P.Nhalo)
    stop("Nrad = " + std::to_string(P.Nrad) + " is not smaller than Nhalo = " + std::to_string(P.Nhalo) +
         " (line " + std::to_string(line_of(ps, "Nrad")) + ")");
  rd.labels(3, 27);
  rd.values({I("Irel", P.Irel)}, 30);
  rd.labels(2, 31);
  rd.values({I("Kmix", P.Kmix)}, 33);
  rd.labels(2, 34);
  rd.values({I("Mdil", P.Mdil)}, 36);
  rd.labels(2, 37);
  rd.values({I("Kdil", P.Kdil)}, 39);
  rd.labels(2, 40);
  rd.values({I("Mflux", P.Mflux)}, 42);
  rd.labels(2, 43);
  rd.values({I("Kmed", P.Kmed)}, 45);
  rd.labels(2, 46);
  rd.values({R("Fdil1", P.Fdil[1]), R("Fdil2", P.Fdil[2]), R("Fdil3", P.Fdil[3]), R("Fmed", P.Fmed)}, 48);
  rd.labels(2, 49);
  rd.values({R("Parlim1", P.Parlim[1]), R("Parlim2", P.Parlim[2]), R("Parlim3", P.Parlim[3])}, 51);
  rd.labels(3, 52);
  rd.values({I("Ddisp", P.Ddisp)}, 55);
  rd.labels(2, 56);
  rd.values({I("Nclas", P.Nclas)}, 58);
  // The fields of glucose and lactate follow the classes; their values are
  // held aside until Nclas is known to fit the tables.
  const int n = P.Nclas;
  const bool nclas_ok = n >= 1 && n <= INT32_MAX - 2;
  const std::string g = std::to_string(static_cast<int64_t>(n) + 1), l = std::to_string(static_cast<int64_t>(n) + 2);
  float difg = 0, difl = 0, cini1 = 0, cinig = 0, cinil = 0;
  int32_t idem = 0;
  rd.labels(2, 59);
  rd.values({R("Dif" + g, difg), R("Dif" + l, difl)}, 61);
  rd.labels(2, 62);
  rd.values({I("Minf", P.Minf)}, 64);
  rd.labels(2, 65);
  rd.values({R("Pinfb", P.Pinfb), R("Pinfa", P.Pinfa)}, 67);
  rd.labels(2, 68);
  rd.values({I("Nfase", P.Nfase)}, 70);
  if (P.Nfase > 5) stop("Nfase = " + std::to_string(P.Nfase) + " exceeds the phase limit 5 (line " +
                        std::to_string(line_of(ps, "Nfase")) + ")");
  const int f = P.Nfase;
  rd.labels(2, 71);
  {
    std::vector<Slot> s;
    for (int k = 1; k <= f; ++k) s.push_back(I("Ifase0" + std::to_string(k), P.Ifase0[k]));
    rd.values(s, 73);
  }
  rd.labels(2, 74);
  rd.values({R("Vfase", P.Vfase)}, 76);
  rd.labels(2, 77);
  {
    std::vector<Slot> s;
    for (int k = 0; k <= f; ++k) s.push_back(R("Pmort" + std::to_string(k), P.Pmort[k]));
    rd.values(s, 79);
  }
  rd.labels(2, 80);
  rd.values({R("Unused82", P.Unused82)}, 82);
  rd.labels(2, 83);
  rd.values({I("Ndiv0", P.Ndiv0)}, 85);
  rd.labels(2, 86);
  rd.values({I("Maxage0", P.Maxage0)}, 88);
  rd.labels(3, 89);
  rd.values({I("Idem", idem)}, 92);
  rd.labels(2, 93);
  rd.values({R("Sdem", P.Sdem)}, 95);
  rd.labels(2, 96);
  rd.values({I("Ivig0", P.Ivig0)}, 98);
  rd.labels(3, 99);
  rd.values({I("Neri0", P.Neri0)}, 102);
  rd.labels(1, 103);
  rd.values({I("Iinf0", P.Iinf0)}, 104);
  rd.labels(3, 105);
  rd.values({I("Minf0", P.Minf0)}, 108);
  rd.labels(1, 109);
  rd.values({R("Sinf0", P.Sinf0)}, 110);
  rd.labels(2, 111);
  rd.values({R("Pinf0", P.Pinf0)}, 113);
  rd.labels(2, 114);
  rd.values({R("Cini1", cini1)}, 116);
  rd.labels(2, 117);
  rd.values({R("Cini" + g, cinig)}, 119);
  rd.labels(2, 120);
  rd.values({R("Cini" + l, cinil)}, 122);
  rd.finish();

  // Values every type shares.
  for (int t = 0; t <= 5; ++t) {
    if (t <= f) {
      P.Pmov[t] = pmov;
      P.Maxage[t] = P.Maxage0;
    }
  }
  P.Lacmax = 1113000;
  P.Iedat = 1;
  P.Iper[1] = 1;
  P.Nfreq = 1;
  P.Nsortmax = 15000;

  // Refusals: values the tables or the 4-byte integers cannot hold.
  auto refuse = [&](const std::string& name, const std::string& value, const std::string& allowed) {
    throw InputError(rd.where(line_of(ps, name)) + "parameter " + name + " = " + value +
                     " is outside what the model can hold (allowed: " + allowed + ")");
  };
  auto range = [&](const std::string& name, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) refuse(name, std::to_string(v), std::to_string(lo) + ".." + std::to_string(hi));
  };
  if (P.Ngrid < 1 || P.Ngrid > kMaxGrid)
    refuse("Ngrid", std::to_string(P.Ngrid),
           "1.." + std::to_string(kMaxGrid) + ", so that the Ngrid*Ngrid sites fit a 4-byte integer");
  range("Nhalo", P.Nhalo, 0, std::min(5, P.Ngrid));
  range("Nperm", P.Nperm, 1, 20);
  range("Nvord", P.Nvord, 0, 20);
  range("Nrad", P.Nrad, 0, P.Nhalo - 1);
  range("Nclas", P.Nclas, 1, INT32_MAX - 2);
  range("Nfase", P.Nfase, 1, 5);
  range("Maxage0", P.Maxage0, 1, 20000);
  range("Neri0", P.Neri0, 1, INT32_MAX - 1);
  if (!(pmov >= 0.0f && pmov <= static_cast<float>(P.Nhalo)))
    refuse("Pmov", std::to_string(pmov), "0.." + std::to_string(P.Nhalo) + " (Nhalo)");
  if (P.Irel > 2) refuse("Irel", std::to_string(P.Irel), "at most 2");
  range("Iinf0", P.Iinf0, 0, 2);
  // The initial infection ages are drawn by rejection, which never ends for
  // a mean age below one step (mode 1) or below zero (mode 2), a negative
  // spread, or a draw range past the 4-byte integers.
  if (P.Iinf0 == 1) {
    range("Minf0", P.Minf0, 1, INT32_MAX);
    if (!(P.Sinf0 >= 0.0f && P.Minf0 + 3.0 * P.Sinf0 < 2147483648.0))
      refuse("Sinf0", std::to_string(P.Sinf0), "0 or more, with Minf0 + 3*Sinf0 below 2^31, when Iinf0 = 1");
  }
  if (P.Iinf0 == 2) range("Minf0", P.Minf0, 0, INT32_MAX);
  // A cell short of glucose loses one unit of vigour before it dies.
  range("Ivig0", P.Ivig0, static_cast<int64_t>(INT32_MIN) + 1, INT32_MAX);
  range("Ddisp", P.Ddisp, 0, P.Ngrid);
  range("Kmix", P.Kmix, 0, INT32_MAX);
  range("Kdil", P.Kdil, 0, INT32_MAX);
  range("Kmed", P.Kmed, 0, INT32_MAX);
  range("Mflux", P.Mflux, 0, INT32_MAX);
  range("Ndiv0", P.Ndiv0, -1000, 29);
  // Phases beyond the age table cannot be lived through, and keep the sums
  // of the phases inside the 4-byte integers.  (The stage table reaches the
  // longest cycle the phases allow.)
  for (int k = 1; k <= f - 1; ++k) {
    const int64_t a = INT(P.Ifase0[k] * (static_cast<double>(P.Vfase) * 1.96f + 1.0));
    const int64_t b = INT(P.Ifase0[k] * (static_cast<double>(P.Vfase) * -1.96f + 1.0));
    if (a == INT32_MIN || b == INT32_MIN || std::min(a, b) < -20000 || std::max(a, b) > 20000)
      refuse("Ifase0" + std::to_string(k), std::to_string(P.Ifase0[k]),
             "phases of -20000..20000 steps, the spread Vfase included");
  }
  if (P.Mdil != 0 && (P.Mflux < 1 || P.Mflux > P.Maxage0 - 1))
    refuse("Mflux", std::to_string(P.Mflux),
           "1.." + std::to_string(static_cast<int64_t>(P.Maxage0) - 1) +
               " (below Maxage0) when a dilution mode is set, or the age draw of new cells never ends");
  {
    const double sites = static_cast<double>(P.Ngrid) * P.Ngrid;
    for (int k : {1, n + 1, n + 2}) {
      const std::string name = "Cini" + std::to_string(k);
      const float v = k == 1 ? cini1 : (k == n + 1 ? cinig : cinil);
      if (!(std::fabs(v / sites) < 2147483647.0))
        refuse(name, std::to_string(v), "an amount per site below 2^31");
    }
  }
  // The tables of the run must fit the machine's memory; checked before any
  // of them (the parameters' own field tables included) is laid out.
  P.Nsubs = n + 2;
  check_memory(ps, memory);
  if (nclas_ok) {
    P.size_fields(n);
    P.Dif[n + 1] = difg;
    P.Dif[n + 2] = difl;
    P.Idem[1][n + 1] = idem;
    P.Cini[1] = cini1;
    for (int k = 2; k <= n; ++k) P.Cini[k] = 0.0f;
    P.Cini[n + 1] = cinig;
    P.Cini[n + 2] = cinil;
    P.Nsubs = n + 2;
    P.Frac[0] = 0.0f;
    P.Frac[n + 1] = 0.8f;
  }
  return ps;
}

}  // namespace plasmosim
