// The memory budget of a run: the machine's memory as a run may use it, and
// the refusal of parameters whose run needs more.
#include "params/memory.h"

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "model/errors.h"
#include "model/state.h"

namespace plasmosim {

namespace {

int line_of(const ParamSet& ps, const std::string& name) {
  for (const auto& e : ps.entries)
    if (e.name == name) return e.line;
  return 0;
}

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

void check_memory(const ParamSet& ps, uint64_t available, uint64_t pictures) {
  const Params& p = ps.p;
  const unsigned __int128 need = State::bytes_for(p) + pictures;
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
  if (static_cast<unsigned __int128>(pictures) * 2 >= need) name = "Ngrid";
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
  throw InputError(InputFields{.file = ps.file,
                               .line = line_of(ps, name),
                               .name = name,
                               .reason = "parameter " + name + " = " + value + ": the run's tables" +
                                         (pictures ? " and pictures" : "") + " need " + bytes_text(need) +
                                         " bytes of memory, more than the " + std::to_string(available) +
                                         " bytes this machine has for it"});
}

}  // namespace plasmosim
