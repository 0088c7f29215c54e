// The values of a NetCDF file, to compare a file written in one go with one
// continued after kills or faults: every variable's name, dimensions and
// values (as doubles, bit for bit, so that fill values compare too), without
// the attributes, whose times and resumes differ.  "" when it does not open.
#pragma once
#include <netcdf.h>

#include <string>
#include <vector>

namespace testutil {

inline std::string netcdf_values(const std::string& path) {
  int nc = -1, nvars = 0;
  if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return "";
  std::string out;
  if (nc_inq_nvars(nc, &nvars) != NC_NOERR) nvars = -1;
  for (int v = 0; v < nvars; ++v) {
    char name[NC_MAX_NAME + 1] = "";
    int nd = 0;
    int dims[NC_MAX_VAR_DIMS];
    if (nc_inq_var(nc, v, name, nullptr, &nd, dims, nullptr) != NC_NOERR) return nc_close(nc), "";
    size_t n = 1;
    out += name;
    for (int k = 0; k < nd; ++k) {
      size_t len = 0;
      nc_inq_dimlen(nc, dims[k], &len);
      out += ' ';
      out += std::to_string(len);
      n *= len;
    }
    std::vector<double> x(n);
    if (n > 0 && nc_get_var_double(nc, v, x.data()) != NC_NOERR) return nc_close(nc), "";
    out += "\n";
    out.append(reinterpret_cast<const char*>(x.data()), n * sizeof(double));
  }
  nc_close(nc);
  return out;
}

}  // namespace testutil
