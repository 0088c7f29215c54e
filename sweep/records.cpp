/*
 * Builds one NetCDF file from the CSV files of a finished sweep, reading them twice. The first
 * pass takes only headers and row counts, which settle the set of record variables and the length
 * of the time dimension. The file is then defined, the per-run and per-step variables are written,
 * and the second pass parses each CSV and writes it as one row of each record variable, so only
 * one run's records are in memory at a time. Failures travel as OutputError; once the temporary
 * file is open, a handler closes and deletes it before passing the error on.
 */
#include "sweep/records.h"

#include <netcdf.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "io/atomic_file.h"
#include "io/manifest.h"
#include "io/netcdf.h"
#include "model/errors.h"
#include "params/param_files.h"
#include "params/reader.h"

namespace plasmosim::sweep {

namespace {

namespace fs = std::filesystem;

// A named object because nc_def_var_fill takes the fill value by address; the row buffers of count
// columns are preset to the same number, so padding and declared fill agree.
constexpr int kIntFill = -1;

// One run's CSV: its column names and its rows (the fields as text).
struct Table {
  std::vector<std::string> columns;
  // Stays empty when only the header was asked for; nrows is counted either way.
  std::vector<std::vector<std::string>> rows;
  size_t nrows = 0;
};

// Plain split with no quoting. There is one more field than there are commas, so "4,,7" gives "4",
// "" and "7", and an empty line gives one empty field.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The header and the number of rows only, unless `rows`.
Table read_table(const std::string& file, bool rows) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OutputError(file + ": cannot read the run's CSV for " + kRecordsFile);
  Table t;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n == 1) {
      t.columns = split(line);
      // At least one record column has to follow step and hours.
      if (t.columns.size() < 3 || t.columns[0] != "step" || t.columns[1] != "hours")
        throw OutputError(file + ":1: not a run's CSV (its header does not start with step,hours)");
      continue;
    }
    if (line.empty()) continue;
    ++t.nrows;
    // The header-only pass leaves before the field count is compared, so a row of the wrong width
    // is reported by the second pass.
    if (!rows) continue;
    std::vector<std::string> f = split(line);
    if (f.size() != t.columns.size())
      throw OutputError(file + ":" + std::to_string(n) + ": " + std::to_string(f.size()) +
                        " fields where the header has " + std::to_string(t.columns.size()));
    t.rows.push_back(std::move(f));
  }
  return t;
}

// A 4-byte real as the double of its shortest decimal (0.1f as 0.1), so
// that a selection by the value the sweep file gives finds it.
double decimal_of(float f) {
  char buf[32];
  // Without a precision, to_chars writes the fewest digits that read back as the same float. It
  // adds no NUL, so res.ptr marks the end for the parse. Widening 0.1f directly would give
  // 0.10000000149011612.
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Decides both the variable type and the fill: a name starting with "Ctot" is a double with NaN,
// any other an int with -1. Callers pass only columns after step and hours.
bool is_count(const std::string& column) { return column.compare(0, 4, "Ctot") != 0; }

[[noreturn]] void fail(const std::string& file, const char* what, int status) {
  throw OutputError(file + ": cannot " + what + ": " + nc_strerror(status));
}

// Needs a variable `path` in scope for the message. The do/while makes it a single statement, so
// it can stand in an if/else without braces.
#define NC_DO(what, call)                       \
  do {                                          \
    const int st_ = (call);                     \
    if (st_ != NC_NOERR) fail(path, what, st_); \
  } while (0)

}  // namespace

// The error code is ignored: a file that does not exist is no error, and a failed removal does not
// stop the sweep.
void drop_stale_records(const Plan& plan, const Output& out) {
  std::error_code ec;
  if (plan.netcdf && !out.pending().empty()) fs::remove(plan.output + "/" + kRecordsFile, ec);
}

bool write_records(const Plan& plan, const Output& out) {
  if (!plan.netcdf) return false;
  const std::string path = plan.output + "/" + kRecordsFile;
  const std::string tmp = temporary_path(path);
  std::error_code ec;
  if (!out.pending().empty()) {
    // Not every run is in: no file that looks like the whole sweep.
    fs::remove(path, ec);
    return false;
  }
  const std::vector<std::optional<Result>> results = complete_runs(plan);
  const size_t nruns = plan.runs.size();

  // The resolved values of the varied parameters, run by run, and each
  // run's number of steps.
  std::vector<std::vector<double>> varied(plan.vary.size(), std::vector<double>(nruns, 0));
  std::vector<char> varied_int(plan.vary.size(), 0);
  std::vector<size_t> most_rows(nruns, 0);
  for (size_t r = 0; r < nruns; ++r) {
    // Resolving the base text with the run's overrides gives the values the reader arrives at,
    // rather than the text written in the sweep file.
    const ParamSet ps = read_params(plan.base_text, plan.base, plan.runs[r].overrides);
    // Step 0 has a row too: Npas = 100 allows 101 rows, and a negative Npas allows 1.
    most_rows[r] = static_cast<size_t>(std::max<int32_t>(ps.p.Npas, 0)) + 1;  // steps 0 .. Npas
    for (size_t v = 0; v < plan.vary.size(); ++v)
      for (const ParamEntry& e : ps.entries)
        if (e.name == plan.vary[v].name) {
          varied[v][r] = e.is_int ? e.value : decimal_of(static_cast<float>(e.value));
          varied_int[v] = e.is_int;
        }
  }

  // The columns of the runs' CSVs, in their order (a varied number of
  // medium fields gives runs more Ctot columns than others), and the steps
  // of the longest; the rows are read run by run as they are written.  A
  // CSV of more rows than its run has steps is not the run's (nothing is
  // sized by it).
  std::vector<std::string> columns;
  size_t steps = 0;
  for (size_t r = 0; r < nruns; ++r) {
    const std::string file = out.csv_path(plan.runs[r]);
    const Table t = read_table(file, false);
    // Fewer rows are accepted, since a run may end early; the rest of its row then holds the fill
    // value.
    if (t.nrows > most_rows[r])
      throw OutputError(file + ": " + std::to_string(t.nrows) + " rows where the run has " +
                        std::to_string(most_rows[r]) + " steps at most (0 to Npas): not the run's CSV");
    // Starts after step and hours, which become coordinates. The result is a union in order of
    // first appearance: if the first run stops at Ctot1 and a later one has Ctot2, Ctot2 is
    // appended at the end.
    for (size_t c = 2; c < t.columns.size(); ++c)
      if (std::find(columns.begin(), columns.end(), t.columns[c]) == columns.end()) columns.push_back(t.columns[c]);
    steps = std::max(steps, t.nrows);
  }

  // A leftover temporary file would make the creation below fail, because NC_NOCLOBBER refuses an
  // existing file.
  fs::remove(tmp, ec);
  keep_hdf5_out_of_exit();
  // A value of -1 means no file is open; the handler at the end closes only an id of 0 or more.
  int nc = -1;
  NC_DO("create the sweep's NetCDF file", nc_create(tmp.c_str(), NC_NETCDF4 | NC_NOCLOBBER, &nc));
  try {
    int d_run, d_time;
    NC_DO("define a dimension", nc_def_dim(nc, "run", nruns, &d_run));
    // NetCDF reads a length of 0 as NC_UNLIMITED, so with no rows at all time becomes an unlimited
    // dimension without entries.
    NC_DO("define a dimension", nc_def_dim(nc, "time", steps, &d_time));
    auto text = [&](int var, const std::string& name, const std::string& value) {
      NC_DO("write an attribute", nc_put_att_text(nc, var, name.c_str(), value.size(), value.c_str()));
    };
    auto def = [&](const std::string& name, nc_type t, std::vector<int> dims, const std::string& long_name,
                   const std::string& units) {
      int v = -1;
      NC_DO("define a variable", nc_def_var(nc, name.c_str(), t, static_cast<int>(dims.size()), dims.data(), &v));
      if (dims.size() == 2) {
        // One chunk is one run's whole series, the same shape as each write below, so a chunk is
        // compressed once and reading one run touches no other. A chunk length must be positive,
        // hence the lower bound of 1.
        const size_t chunk[2] = {1, std::max<size_t>(steps, 1)};
        NC_DO("define a variable", nc_def_var_chunking(nc, v, NC_CHUNKED, chunk));
        // Shuffle on, deflate on, at level 1.
        NC_DO("define a variable", nc_def_var_deflate(nc, v, 1, 1, 1));
      }
      text(v, "long_name", long_name);
      if (!units.empty()) text(v, "units", units);
      return v;
    };
    // Names of the parameters that would clash with a record's get a prefix.
    auto param_name = [&](const std::string& n) {
      const bool clash = n == "run" || n == "seed" || n == "combination" || n == "time" || n == "step" ||
                         n == "end_step" || n == "end_reason" ||
                         std::find(columns.begin(), columns.end(), n) != columns.end();
      return clash ? "param_" + n : n;
    };

    const int v_run = def("run", NC_STRING, {d_run}, "run id (from the resolved parameters and the seed)", "");
    const int v_seed = def("seed", NC_UINT64, {d_run}, "replicate seed", "");
    const int v_comb = def("combination", NC_INT, {d_run},
                           "combination of the varied values (runs differing only in the seed share it)", "");
    std::vector<int> v_par;
    // Grows into the list of per-run coordinates, such as "seed combination Pinf0 Kmix". Variables
    // over both dimensions add "step", which lies along time; the per-run ones use the list as it
    // is.
    std::string coords = "seed combination";
    for (size_t v = 0; v < plan.vary.size(); ++v) {
      const std::string n = param_name(plan.vary[v].name);
      v_par.push_back(def(n, varied_int[v] ? NC_INT : NC_DOUBLE, {d_run}, "parameter " + plan.vary[v].name, ""));
      coords += " " + n;
    }
    const int v_time = def("time", NC_DOUBLE, {d_time}, "time since the culture started", "hours");
    text(v_time, "standard_name", "time");
    text(v_time, "axis", "T");
    const int v_step = def("step", NC_INT, {d_time}, "step", "1");
    std::vector<int> v_col;
    for (const std::string& c : columns) {
      const bool count = is_count(c);
      const int v =
          def(c, count ? NC_INT : NC_DOUBLE, {d_run, d_time}, count ? "per-step record " + c : "total " + c, "");
      // The fill value is passed as an untyped pointer, so its C type must match the variable's
      // type, and it has to be set before any data is written.
      if (count) {
        NC_DO("define a variable", nc_def_var_fill(nc, v, 0, &kIntFill));
      } else {
        const double nan = std::nan("");
        NC_DO("define a variable", nc_def_var_fill(nc, v, 0, &nan));
      }
      text(v, "coordinates", coords + " step");
      v_col.push_back(v);
    }
    const int v_end = def("end_step", NC_INT, {d_run}, "the run's last step", "1");
    const int v_reason = def("end_reason", NC_STRING, {d_run}, "how the run ended", "");
    for (int v : {v_end, v_reason}) text(v, "coordinates", coords);

    const BuildInfo& b = build_info();
    text(NC_GLOBAL, "Conventions", "CF-1.8");
    text(NC_GLOBAL, "title", "plasmosim sweep " + plan.file);
    text(NC_GLOBAL, "source", "plasmosim " + b.version);
    text(NC_GLOBAL, "sweep_file", plan.file);
    text(NC_GLOBAL, "parameter_file", plan.base);
    std::string names;
    for (const Varied& v : plan.vary) {
      if (!names.empty()) names += ' ';
      names += param_name(v.name);
    }
    text(NC_GLOBAL, "varied", names);
    // Copied because the call needs the address of an unsigned long long, which size_t need not
    // be.
    const unsigned long long count = nruns;
    NC_DO("write an attribute", nc_put_att_ulonglong(nc, NC_GLOBAL, "runs", NC_UINT64, 1, &count));
    text(NC_GLOBAL, "version", b.version);
    text(NC_GLOBAL, "build_git_commit", b.git_commit);
    text(NC_GLOBAL, "written", utc_now());
    NC_DO("write the file", nc_enddef(nc));

    std::vector<const char*> ids;
    std::vector<unsigned long long> seeds;
    std::vector<int> combs, ends;
    std::vector<std::string> reasons;
    for (const Run& run : plan.runs) {
      ids.push_back(run.id.c_str());
      seeds.push_back(run.seed);
      combs.push_back(static_cast<int>(run.combination));
      // An absent result is written as end step 0 with an empty reason.
      const auto& res = results[run.index];
      ends.push_back(res ? res->end_step : 0);
      reasons.push_back(res ? end_reason(res->kind) : std::string());
    }
    // The pointers are taken only after `reasons` is full: growing that vector moves its strings,
    // and a short string keeps its characters inside itself, so earlier pointers would dangle.
    std::vector<const char*> reason_ptrs;
    reason_ptrs.reserve(reasons.size());
    for (const auto& r : reasons) reason_ptrs.push_back(r.c_str());
    if (nruns > 0) {
      NC_DO("write the runs", nc_put_var_string(nc, v_run, ids.data()));
      NC_DO("write the runs", nc_put_var_ulonglong(nc, v_seed, seeds.data()));
      NC_DO("write the runs", nc_put_var_int(nc, v_comb, combs.data()));
      NC_DO("write the runs", nc_put_var_int(nc, v_end, ends.data()));
      NC_DO("write the runs", nc_put_var_string(nc, v_reason, reason_ptrs.data()));
      // Each parameter's values are contiguous over the runs, so one call writes the variable; the
      // library converts the doubles for those defined as NC_INT.
      for (size_t v = 0; v < plan.vary.size(); ++v)
        NC_DO("write the runs", nc_put_var_double(nc, v_par[v], varied[v].data()));
    }
    if (steps > 0) {
      std::vector<double> hours(steps);
      std::vector<int> st(steps);
      for (size_t k = 0; k < steps; ++k) {
        st[k] = static_cast<int>(k);
        // A step is a tenth of an hour, so step 25 is 2.5. Dividing gives the double nearest the
        // decimal, while 3 * 0.1 would give 0.30000000000000004.
        hours[k] = static_cast<double>(k) / 10.0;
      }
      NC_DO("write the steps", nc_put_var_double(nc, v_time, hours.data()));
      NC_DO("write the steps", nc_put_var_int(nc, v_step, st.data()));
    }

    // The records, run by run: whole rows of the (run, time) variables.
    std::vector<int32_t> iv(steps);
    std::vector<double> dv(steps);
    for (size_t r = 0; r < nruns; ++r) {
      const std::string file = out.csv_path(plan.runs[r]);
      const Table t = read_table(file, true);
      // Row k is stored at time index k, so its step field must be exactly k; a gap, a repeat or
      // trailing characters would put records at the wrong time and are refused.
      for (size_t k = 0; k < t.rows.size(); ++k) {
        int32_t s = -1;
        const std::string& x = t.rows[k][0];
        const auto res = std::from_chars(x.data(), x.data() + x.size(), s);
        if (res.ec != std::errc() || res.ptr != x.data() + x.size() || s != static_cast<int32_t>(k))
          throw OutputError(file + ":" + std::to_string(k + 2) + ": step " + x + " where step " + std::to_string(k) +
                            " should be");
      }
      for (size_t c = 0; c < columns.size(); ++c) {
        // Looked up by name in each run, since runs can differ in their columns. A run without
        // this column writes a row of fill values only.
        const auto at = std::find(t.columns.begin(), t.columns.end(), columns[c]);
        const size_t col = static_cast<size_t>(at - t.columns.begin());
        const bool count = is_count(columns[c]);
        const size_t start[2] = {r, 0}, n[2] = {1, steps};
        // The buffers are shared by all columns and runs, so they are refilled first; otherwise a
        // short run would carry the tail of the one before.
        if (count) {
          std::fill(iv.begin(), iv.end(), kIntFill);
        } else {
          std::fill(dv.begin(), dv.end(), std::nan(""));
        }
        if (at != t.columns.end())
          for (size_t k = 0; k < t.rows.size(); ++k) {
            const std::string& x = t.rows[k][col];
            const char* e = x.data() + x.size();
            // The whole field has to parse: "12x" stops before the end and is refused, as is an
            // empty field.
            const auto res = count ? std::from_chars(x.data(), e, iv[k]) : std::from_chars(x.data(), e, dv[k]);
            if (res.ec != std::errc() || res.ptr != e)
              throw OutputError(file + ":" + std::to_string(k + 2) + ": " + columns[c] + " \"" + x +
                                "\" is not a number");
          }
        if (steps == 0) continue;
        if (count)
          NC_DO("write the records", nc_put_vara_int(nc, v_col[c], start, n, iv.data()));
        else
          NC_DO("write the records", nc_put_vara_double(nc, v_col[c], start, n, dv.data()));
      }
    }
    // The id is cleared before closing, so that a failed close does not make the handler close it
    // a second time.
    const int c = nc;
    nc = -1;
    NC_DO("close the file", nc_close(c));
    // Moved only after a successful close, when the library has written everything out. Until then
    // an earlier file at the final path is left as it was.
    move_file_into_place(tmp, path);
  } catch (...) {
    // Neither cleanup step throws, so the error passed on is the one that stopped the writing.
    if (nc >= 0) nc_close(nc);
    fs::remove(tmp, ec);
    throw;
  }
  return true;
}

}  // namespace plasmosim::sweep
