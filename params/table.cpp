/*
 * Builds one ordered list of rows describing the parameters, then answers questions about names,
 * ranges and groups from it. The rows are fixed, but some names and the presence of some rows
 * depend on the counts Nclas and Nfase, so callers pass these in and nothing here remembers them.
 * A lookup walks the rows, passes over those the phase count leaves out and compares the resolved
 * names of the rest. Range texts come from the bounds and rule strings in the rows, where the full
 * range of the type stands for no bound. The table is built on first use and stays constant
 * afterwards.
 */
#include "params/table.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace plasmosim {

namespace {

using T = ParamType;
using G = ParamGroup;
using X = ParamIndex;

constexpr double kRmax = kRealMax;

// The initialiser is positional, so its order must follow the members of ParamInfo. Index None and
// k 0 suit a plain row; for an indexed one, build() overwrites them before the push. Only pointers
// are stored, so the texts must live as long as the table, as string literals do.
ParamInfo I(const char* name, int line, G g, double lo, double hi, const char* rule, const char* unit, const char* what,
            int pos = 1) {
  return {name, X::None, 0, line, pos, T::Int, g, lo, hi, rule, unit, what, false};
}
ParamInfo R(const char* name, int line, G g, double lo, double hi, const char* rule, const char* unit, const char* what,
            int pos = 1) {
  return {name, X::None, 0, line, pos, T::Real, g, lo, hi, rule, unit, what, false};
}

// Rows go in by line, then by position on the line, and groups may interleave: Pmov, of Movement,
// stands between two Lattice rows. find_param returns a position in this vector, so an inserted
// row shifts the result for those after it.
std::vector<ParamInfo> build() {
  const double imin = kIntMin, imax = kIntMax;
  std::vector<ParamInfo> t;
  auto unused = [](ParamInfo p) {
    p.optional = true;
    return p;
  };
  t.push_back(unused(I("Unused3", 3, G::Unused, imin, imax, nullptr, nullptr,
                       "a value the model does not read (the format's version)")));
  t.push_back(I("Npas", 6, G::Time, imin, imax, nullptr, "steps", "number of steps of the run (none when 0 or less)"));
  t.push_back(I("Nmax", 9, G::Display, imin, imax, nullptr, "cells", "upper count of the population plot"));
  // 46340 * 46340 is 2147395600, which fits below 2147483647; 46341 squared is 2147488281 and
  // would not.
  t.push_back(I("Ngrid", 12, G::Lattice, 1, 46340,
                "so that the Ngrid*Ngrid sites fit a 4-byte integer; the run's tables "
                "must fit the memory",
                "sites", "side of the square lattice, which wraps round"));
  t.push_back(I("Nperm", 14, G::Lattice, 1, 20, nullptr, "orders", "number of random orders of all sites"));
  t.push_back(I("Nhalo", 16, G::Lattice, 0, 5, "at most Ngrid; above 5 the run stops", "sites",
                "halo width of the wrap table and radius of the neighbourhood tables"));
  t.push_back(
      I("Nvord", 18, G::Lattice, 0, 20, nullptr, "orders", "number of shuffled versions of the neighbourhood order"));
  t.push_back(I("Itria", 20, G::Lattice, imin, imax, nullptr, nullptr, "visiting-order mode: 0, 1 or 2"));
  t.push_back(R("Pmov", 22, G::Movement, 0, 5, "at most Nhalo", "sites per step",
                "movement parameter of every type: the largest displacement along each axis"));
  t.push_back(I("Nrad2", 24, G::Lattice, imin, imax, "below Nhalo, or the run stops", "sites",
                "a radius that must stay below Nhalo (only tested)"));
  t.push_back(I("Nrad", 26, G::Medium, 0, imax, "below Nhalo, or the run stops", "sites",
                "radius of the glucose uptake neighbourhood"));
  t.push_back(I("Irel", 30, G::Parasites, imin, imax, nullptr, nullptr,
                "release mode of new free parasites (below 2: one target site per burst; 2: one site per "
                "parasite; above 2: counted, placed nowhere); when not 0 the subculture modes also mix the culture"));
  t.push_back(I("Kmix", 33, G::Subculture, imin, imax, nullptr, "steps",
                "mixing period of the culture (0: never; a negative period mixes as its size does)"));
  t.push_back(I("Mdil", 36, G::Subculture, imin, imax, nullptr, nullptr, "subculture mode: 0, 1, 2 or 3"));
  t.push_back(I("Kdil", 39, G::Subculture, imin, imax, "not 0 when Mdil is not 0, or the run stops", "steps",
                "subculture period (a negative period dilutes as its size does)"));
  t.push_back(I("Mflux", 42, G::Subculture, imin, imax,
                "the run stops when fresh cells are added while Kflux is not below Maxage0", "steps",
                "period of the fresh-cell counter Kflux (the ages of added cells start above it; "
                "0 or less: Kflux only grows)"));
  t.push_back(I("Kmed", 45, G::Medium, imin, imax, nullptr, "steps",
                "medium renewal period (0: never; a negative period renews as its size does)"));
  t.push_back(R("Fdil1", 48, G::Subculture, -kRmax, kRmax, nullptr, "fraction", "dilution fraction 1", 1));
  t.push_back(R("Fdil2", 48, G::Subculture, -kRmax, kRmax, nullptr, "fraction", "dilution fraction 2", 2));
  t.push_back(R("Fdil3", 48, G::Subculture, -kRmax, kRmax, nullptr, "fraction", "dilution fraction 3", 3));
  t.push_back(R("Fmed", 48, G::Medium, -kRmax, kRmax, nullptr, "fraction", "renewed fraction of the medium", 4));
  t.push_back(R("Parlim1", 51, G::Subculture, -kRmax, kRmax, nullptr, "per 10000 cells",
                "parasitaemia limit 1 of subculture mode 2", 1));
  t.push_back(R("Parlim2", 51, G::Subculture, -kRmax, kRmax, nullptr, "per 10000 cells",
                "parasitaemia limit 2 of subculture mode 2", 2));
  t.push_back(R("Parlim3", 51, G::Subculture, -kRmax, kRmax, nullptr, "per 10000 cells",
                "parasitaemia limit 3 of subculture mode 2", 3));
  t.push_back(I("Ddisp", 55, G::Parasites, imin, imax, nullptr, "sites",
                "dispersal of released free parasites around the burst site (the lattice wraps round)"));
  // The upper bound leaves room for the two fields that follow: 2147483645 classes put lactate at
  // field 2147483647. The lower bound of 1 puts glucose at field 2 or above, so its Cini name
  // cannot coincide with the fixed row Cini1.
  t.push_back(I("Nclas", 58, G::Parasites, 1, imax - 2, "the run's tables must fit the memory", "classes",
                "number of free-parasite classes: fields 1..Nclas of the medium, glucose and lactate follow"));
  {
    // Glucose and lactate share the base "Dif"; index is what makes param_name give them different
    // numbers, and pos tells them apart on the line.
    ParamInfo g = R("Dif", 61, G::Medium, -kRmax, kRmax, nullptr, "per step",
                    "diffusion coefficient of glucose (field Nclas+1)", 1);
    g.index = X::Glucose;
    ParamInfo l = R("Dif", 61, G::Medium, -kRmax, kRmax, nullptr, "per step",
                    "diffusion coefficient of lactate (field Nclas+2)", 2);
    l.index = X::Lactate;
    t.push_back(g);
    t.push_back(l);
  }
  t.push_back(
      I("Minf", 64, G::Parasites, imin, imax, nullptr, "invasions", "maximum invasions of one erythrocyte per visit"));
  // The value for the maximum age is first on this line and the one for age 1 second; exchanging
  // the two pos values would exchange the probabilities.
  t.push_back(R("Pinfb", 67, G::Parasites, -kRmax, kRmax, nullptr, "probability",
                "infection probability at the maximum age", 1));
  t.push_back(R("Pinfa", 67, G::Parasites, -kRmax, kRmax, nullptr, "probability", "infection probability at age 1", 2));
  t.push_back(I("Nfase", 70, G::Cycle, 0, 5, "above 5 the run stops", "phases",
                "number of phases of the parasite cycle (types 1..Nfase; with 0 an invaded cell dies in its turn)"));
  // Here k is the position on the line, the name's suffix and the index into the texts, whose
  // entry 0 is never used. Five rows match the upper bound 5 of Nfase; a higher bound would need
  // more rows and texts here and in the Pmort loop.
  for (int k = 1; k <= 5; ++k) {
    static const char* what[] = {"",
                                 "mean duration of phase 1",
                                 "mean duration of phase 2",
                                 "mean duration of phase 3",
                                 "mean duration of phase 4",
                                 "mean duration of phase 5"};
    ParamInfo p = I("Ifase0", 73, G::Cycle, imin, imax, "phases of -20000..20000 steps, the spread Vfase included",
                    "steps", what[k], k);
    p.index = X::Phase;
    p.k = k;
    t.push_back(p);
  }
  t.push_back(R("Vfase", 76, G::Cycle, -kRmax, kRmax, nullptr, "fraction", "relative spread of the phase durations"));
  for (int k = 0; k <= 5; ++k) {
    static const char* what[] = {"death probability of type 0 (uninfected)",
                                 "death probability of type 1",
                                 "death probability of type 2",
                                 "death probability of type 3",
                                 "death probability of type 4",
                                 "death probability of type 5"};
    // Types count from 0 but positions from 1, hence k + 1: Pmort0 is value 1 of the line and
    // Pmort5 is value 6.
    ParamInfo p = R("Pmort", 79, G::Death, -kRmax, kRmax, nullptr, "probability per step", what[k], k + 1);
    p.index = X::Type;
    p.k = k;
    t.push_back(p);
  }
  t.push_back(unused(R("Unused82", 82, G::Unused, -kRmax, kRmax, nullptr, nullptr, "a value the model does not read")));
  t.push_back(I("Ndiv0", 85, G::Cycle, -1000, 29, nullptr, "divisions",
                "base number for the last phase of a new individual (20 steps per division)"));
  t.push_back(I("Maxage0", 88, G::Death, 1, 20000, nullptr, "steps", "maximum age of an individual, every type"));
  t.push_back(I("Idem", 92, G::Medium, imin, imax, nullptr, "amount per step", "glucose demand of an erythrocyte"));
  t.push_back(R("Sdem", 95, G::Medium, -kRmax, kRmax, nullptr, "amount per step", "standard deviation of the demand"));
  // The bound is one above the type's minimum, so has_lo counts it as a real limit and the range
  // reads "-2147483647 or more".
  t.push_back(I("Ivig0", 98, G::Death, imin + 1, imax, nullptr, nullptr,
                "initial vigour: the reserve of a cell short of glucose, which dies at 0"));
  t.push_back(I("Neri0", 102, G::Initial, imin, imax - 1,
                "the run's tables must fit the memory; 0 or less: the run stops at the start, with no cell", "cells",
                "erythrocyte count of a full culture, all placed at the start"));
  t.push_back(I("Iinf0", 104, G::Initial, imin, imax, nullptr, nullptr,
                "initial infection mode: 0, 1 or 2 (any other: the cells are placed uninfected and booked "
                "under no type, site or stage)"));
  t.push_back(I("Minf0", 108, G::Initial, imin, imax,
                "0 or more when Iinf0 is 1 or 2 (Iinf0 = 1: with 0 the start stops if no age can be drawn)", "steps",
                "mean initial infection age"));
  t.push_back(R("Sinf0", 110, G::Initial, -kRmax, kRmax, "Minf0 + 3*Sinf0 between -2^31 and 2^31 when Iinf0 = 1",
                "steps", "standard deviation of the initial infection age"));
  t.push_back(R("Pinf0", 113, G::Initial, -kRmax, kRmax, nullptr, "probability", "initial infection parameter"));
  t.push_back(R("Cini1", 116, G::Initial, -kRmax, kRmax, "an amount per site below 2^31", "amount",
                "initial amount of free parasites (class 1) over the lattice"));
  {
    ParamInfo g = R("Cini", 119, G::Initial, -kRmax, kRmax, "an amount per site below 2^31", "amount",
                    "initial glucose amount over the lattice (field Nclas+1), also that of fresh medium");
    g.index = X::Glucose;
    ParamInfo l = R("Cini", 122, G::Initial, -kRmax, kRmax, "an amount per site below 2^31", "amount",
                    "initial lactate amount over the lattice (field Nclas+2), also that of fresh medium");
    l.index = X::Lactate;
    t.push_back(g);
    t.push_back(l);
  }
  return t;
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, which a plain char can hold.
std::string lower(const std::string& s) {
  std::string o;
  for (char c : s) o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// A double holds every 4-byte integer exactly, so the integer cast loses nothing and prints 46340
// without decimals. A real is narrowed to float first, so that real_text finds the shortest text
// for a float.
std::string number_text(double v, ParamType t) {
  if (t == ParamType::Int) return std::to_string(static_cast<int64_t>(v));
  return real_text(static_cast<float>(v));
}

}  // namespace

// The local static is initialised once, even with concurrent first calls, and the reference stays
// valid until the program's static objects are destroyed.
const std::vector<ParamInfo>& param_table() {
  static const std::vector<ParamInfo> table = build();
  return table;
}

// With nclas 6, the two "Dif" rows become Dif7 and Dif8; a phase row with k 2 becomes Ifase02
// whatever nclas is. The 64-bit count keeps nclas + 2 from overflowing at the 4-byte maximum.
std::string param_name(const ParamInfo& p, int64_t nclas) {
  switch (p.index) {
    case ParamIndex::None: return p.base;
    case ParamIndex::Phase:
    case ParamIndex::Type: return p.base + std::to_string(p.k);
    case ParamIndex::Glucose: return p.base + std::to_string(nclas + 1);
    case ParamIndex::Lactate: return p.base + std::to_string(nclas + 2);
  }
  return p.base;
}

// With nfase 3, Ifase01..Ifase03 and Pmort0..Pmort3 are present. With 0, no phase row is left but
// Pmort0 stays, since its k is 0.
bool param_present(const ParamInfo& p, int64_t nfase) {
  switch (p.index) {
    case ParamIndex::Phase:
    case ParamIndex::Type: return p.k <= nfase;
    default: return true;
  }
}

std::string param_pattern(const ParamInfo& p) {
  switch (p.index) {
    case ParamIndex::Glucose: return std::string(p.base) + "{Nclas+1}";
    case ParamIndex::Lactate: return std::string(p.base) + "{Nclas+2}";
    // The 0 has no effect: the two cases that use nclas are handled above.
    default: return param_name(p, 0);
  }
}

// The enum value is the array index, unchecked, so a new or moved group needs the same change here
// and in group_title.
const char* group_key(ParamGroup g) {
  static const char* keys[] = {"time",  "lattice", "movement",   "medium",  "parasites", "cycle",
                               "death", "initial", "subculture", "display", "unused"};
  return keys[static_cast<int>(g)];
}

const char* group_title(ParamGroup g) {
  static const char* titles[] = {"time",    "lattice",         "movement",
                                 "medium",  "parasites",       "cycle",
                                 "death",   "initial culture", "subculture and inflow",
                                 "display", "values not used"};
  return titles[static_cast<int>(g)];
}

// Compares with the same constants the table uses for an open end, so a row is unbounded only when
// it holds exactly that limit.
bool has_lo(const ParamInfo& p) { return p.lo > (p.type == ParamType::Int ? kIntMin : -kRealMax); }
bool has_hi(const ParamInfo& p) { return p.hi < (p.type == ParamType::Int ? kIntMax : kRealMax); }

// Nhalo gives "0..5; at most Ngrid; above 5 the run stops", Nrad starts with "0 or more", and Pmov
// with "0.0..5.0" because reals keep a decimal point.
std::string range_text(const ParamInfo& p) {
  std::string r;
  if (has_lo(p) && has_hi(p))
    r = number_text(p.lo, p.type) + ".." + number_text(p.hi, p.type);
  else if (has_lo(p))
    r = number_text(p.lo, p.type) + " or more";
  else if (has_hi(p))
    r = "at most " + number_text(p.hi, p.type);
  else
    r = "any";
  if (p.rule) r += std::string("; ") + p.rule;
  return r;
}

// The match is exact, case included, and the first matching row wins. "Dif7" is found only when
// nclas is 6, and "Ifase04" gives -1 when nfase is 3.
int find_param(const std::string& name, int64_t nclas, int64_t nfase) {
  const auto& t = param_table();
  for (size_t k = 0; k < t.size(); ++k)
    if (param_present(t[k], nfase) && param_name(t[k], nclas) == name) return static_cast<int>(k);
  return -1;
}

// Returns the candidate in its own spelling, or an empty string when there are none. For "Npsa",
// Npas is at distance 2, as a swap of letters counts as two substitutions, and Nmax at 3, so Npas
// is chosen.
std::string nearest_name(const std::string& name, const std::vector<std::string>& candidates) {
  const std::string a = lower(name);
  std::string best;
  size_t best_d = SIZE_MAX;
  for (const auto& c : candidates) {
    const std::string b = lower(c);
    // One row of the edit-distance table is enough: d[j] is the distance from the part of a read
    // so far to the first j characters of b. It starts at j, the insertions needed from an empty
    // a.
    std::vector<size_t> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) d[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t prev = d[0];
      d[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        // d[j] still holds the previous row's value here; it must be saved before the overwrite,
        // as it is the diagonal term for the next j.
        const size_t cur = d[j];
        d[j] = std::min({d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
        prev = cur;
      }
    }
    // The strict comparison keeps the earliest candidate on a tie. The comma joins both
    // assignments under the if.
    if (d[b.size()] < best_d) best_d = d[b.size()], best = c;
  }
  return best;
}

std::string real_text(float v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest form that reads back exactly, independent of
  // the locale. It adds no terminating zero, so the string is built up to r.ptr. The buffer is far
  // longer than any such float text.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // 1 is written as "1" and becomes "1.0", while "0.1" and "1e+11" already show that they are
  // reals.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // (n: inf/nan, never read)
  return s;
}

}  // namespace plasmosim
