// What the files of the NetCDF writer share (io/netcdf.h):
//   netcdf.cpp         the writer: each step handed to its writing thread,
//                      and written there; the end
//   netcdf_layout.cpp  the file's dimensions, variables and attributes
//   netcdf_resume.cpp  the pieces of a run with checkpoints, a resumed run's
//                      taking over of a file, and their joining at the end
//   netcdf_chunks.cpp  the lattice counts' chunks, deflated by the writer
//                      and written to the HDF5 datasets as they are
#pragma once
#include <hdf5.h>
#include <netcdf.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "model/errors.h"
#include "sim/sim.h"

namespace plasmosim::netcdf_detail {

namespace fs = std::filesystem;

// The integer records of the CSV, in its order, then the totals.
inline constexpr int kIntRecords = 10;  // Npt, Ninft, Nfreep, Iperci, Iperc0..5

inline std::string int_record_name(int k) {
  static const char* names[] = {"Npt", "Ninft", "Nfreep", "Iperci"};
  return k < 4 ? names[k] : "Iperc" + std::to_string(k - 4);
}

inline int32_t int_record(const State& S, int k) {
  switch (k) {
    case 0: return S.Npt;
    case 1: return S.Ninft;
    case 2: return S.Nfreep;
    case 3: return S.Iperci;
    default: return S.Iperc[k - 4];
  }
}

inline std::string dir_of(const std::string& path) {
  const fs::path p = fs::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

// The NetCDF library's answer as an error naming the file; the system's
// reason too when the call set errno (a full disk, a file too large).
[[noreturn]] inline void fail(const std::string& file, const char* what, int status, int err) {
  std::string m = file + ": cannot " + what + ": " + nc_strerror(status);
  if (err != 0) m += std::string(" (") + std::strerror(err) + ")";
  throw OutputError(m);
}

#define NC_DO(file, what, call)                                                   \
  do {                                                                            \
    errno = 0;                                                                    \
    const int st_ = (call);                                                       \
    const int err_ = errno;                                                       \
    if (st_ != NC_NOERR) ::plasmosim::netcdf_detail::fail(file, what, st_, err_); \
  } while (0)

inline void put_text(int nc, int var, const std::string& name, const std::string& value, const std::string& file) {
  NC_DO(file, "write an attribute", nc_put_att_text(nc, var, name.c_str(), value.size(), value.c_str()));
}

// The HDF5 dataset under the NetCDF variable `name` of the open `file`, when
// it is chunked one plane (y, x) at a time and deflated, nothing else: its
// chunks can then be written deflated by the writer itself.  -1 otherwise.
int64_t deflated_planes(const std::string& file, const std::string& name, hsize_t N);

}  // namespace plasmosim::netcdf_detail
