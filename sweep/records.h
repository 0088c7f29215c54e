// The per-step records of every run of a sweep in one NetCDF-4 file,
// OUTPUT/records.nc (with `netcdf = true` in the sweep file), so that a
// whole sweep opens with one xarray.open_dataset:
//
//   dimensions   run (one per run, in the sweep's order), time (the steps
//                of the longest run)
//   coordinates  run(run): the run id; seed(run); combination(run); each
//                varied parameter (run) under the name `check` prints: an
//                integer as it is, a 4-byte real as its shortest decimal
//                (0.1, not 0.100000001), so ds.where(ds.Pinf0 == 0.1)
//                finds it; time(time) in hours and step(time)
//   records      every column of the runs' CSVs as (run, time): Npt, Ninft,
//                Nfreep, Iperci, Iperc0..5, Ctot0..; the same values to the
//                bit.  A run that ended early (a population that died out,
//                a failed check) holds the fill value past its last step:
//                -1 for the counts, NaN for the totals.
//   per run      end_step(run), end_reason(run)
//
// The file is made from the runs' CSVs once every run of the sweep is
// complete: written to records.nc.part and renamed, so a records.nc there is
// always whole and holds every run.  A sweep that ends with runs missing
// (interrupted, killed) leaves none, and removes one an earlier, smaller
// sweep over the folder left; the sweep started again writes it when its
// last run is in.
#pragma once
#include <string>

#include "sweep/output.h"
#include "sweep/plan.h"

namespace plasmosim::sweep {

inline constexpr const char* kRecordsFile = "records.nc";

// With `netcdf = true`: writes OUTPUT/records.nc when every run of `out`
// is complete (true), else removes it (false).  OutputError when it cannot
// be written, or a run's CSV does not read as one (naming the file and line).
bool write_records(const Plan& plan, const Output& out);

// With `netcdf = true`, as a sweep starts: removes a records.nc when runs
// are missing (one an earlier sweep with fewer runs left).
void drop_stale_records(const Plan& plan, const Output& out);

}  // namespace plasmosim::sweep
