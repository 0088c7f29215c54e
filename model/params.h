// The run parameters: the values of the parameter file and the values and
// constants derived from them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plasmosim {

// A value per medium field, indexed by the field's number: entries 0..10 at
// least, 0..Nsubs when there are more fields.
template <class T>
using PerField = std::vector<T>;
inline constexpr int kFieldEntries = 11;

struct Params {
  // Read from the parameter file.
  int32_t Unused3 = 0;  // line 3
  int32_t Npas = 0, Nmax = 0, Ngrid = 0, Nperm = 0, Nhalo = 0, Nvord = 0, Itria = 0;
  float Pmov[6] = {};
  int32_t Nrad2 = 0, Nrad = 0, Irel = 0, Kmix = 0, Mdil = 0, Kdil = 0, Mflux = 0, Kmed = 0;
  float Fdil[4] = {};  // 1..3
  float Fmed = 0;
  float Parlim[4] = {};  // 1..3
  int32_t Ddisp = 0, Nclas = 0;
  PerField<float> Dif = PerField<float>(kFieldEntries);  // 1..Nsubs
  int32_t Minf = 0;
  float Pinfa = 0, Pinfb = 0;
  int32_t Nfase = 0;
  int32_t Ifase0[6] = {};  // 1..5
  float Vfase = 0;
  float Pmort[6] = {};  // 0..5
  float Unused82 = 0;   // line 82
  int32_t Ndiv0 = 0, Maxage0 = 0;
  // (1..5, 1..Nsubs); Idem[1][Nclas+1] is read
  std::vector<PerField<int32_t>> Idem = std::vector<PerField<int32_t>>(6, PerField<int32_t>(kFieldEntries));
  float Sdem = 0;
  int32_t Ivig0 = 0, Neri0 = 0, Iinf0 = 0, Minf0 = 0;
  float Sinf0 = 0, Pinf0 = 0;
  PerField<float> Cini = PerField<float>(kFieldEntries);  // 1..Nsubs

  // Derived values and constants.
  int32_t Nsubs = 0;
  int32_t Lacmax = 0;
  int32_t Iedat = 0;
  int32_t Iper[6] = {};                                   // 1..5
  PerField<float> Frac = PerField<float>(kFieldEntries);  // 0..Nsubs
  int32_t Nfreq = 0;
  int32_t Nsortmax = 0;
  int32_t Maxage[6] = {};  // 0..5

  // Sizes the tables indexed by medium field for Nclas classes (entries
  // 0..max(10, Nclas + 2)); the entries already held keep their values.
  void size_fields(int32_t nclas);
};

// One named value of the parameter file, as `check` and `--set` know it.
struct ParamEntry {
  std::string name;  // e.g. "Ngrid", "Fdil2", "Pmort0"
  int line = 0;      // line of the file it came from
  std::string file;  // that file (a TOML file's base file for a value it leaves out)
  int row = -1;      // row of the parameter table (params/table.h)
  bool is_int = false;
  double value = 0;  // the value as held (int or float widened exactly)
  bool overridden = false;
};

// The parameter set after reading: the values and where each came from.
struct ParamSet {
  Params p;
  std::string file;
  std::vector<ParamEntry> entries;  // in file order
};

// NAME=VALUE overrides, applied to the values as read.
using Overrides = std::vector<std::pair<std::string, std::string>>;

}  // namespace plasmosim
