// The replicate statistics of a sweep, OUTPUT/stats.csv: for each
// combination of parameter values and each step, the mean, the standard
// deviation and the 5, 25, 50, 75 and 95 % quantiles across the seeds of
// Npt, Ninft, Iperci, Nfreep and the glucose and lactate totals (Ctot of
// fields Nclas+1 and Nclas+2).
//
//   combination,<varied parameters...>,step,hours,n,Npt_mean,Npt_sd,Npt_q05,
//   Npt_q25,Npt_q50,Npt_q75,Npt_q95,Ninft_mean,...,lactate_q95
//
// `combination` numbers the combinations from 0 in the sweep's order;
// `n` is how many runs of it have a row for that step (a run that died out
// or was stopped early has no rows past its end).  The sd is the sample
// standard deviation (divisor n - 1), empty when n = 1.  The quantiles are
// those of Hyndman and Fan's definition 7 (R's default, numpy's "linear"):
// with the n values sorted, x(1) <= ... <= x(n), and h = (n - 1) p + 1,
// Q(p) = x(floor h) + (h - floor h) (x(floor h + 1) - x(floor h)).
// Numbers are written as the shortest text that reads back to the same
// double.
#pragma once
#include <string>
#include <vector>

#include "sweep/output.h"
#include "sweep/plan.h"

namespace plasmosim::sweep {

// The quantities, as the column names start.
inline constexpr const char* kStatsQuantities[] = {"Npt", "Ninft", "Iperci", "Nfreep", "glucose", "lactate"};

// Definition 7 quantile of sorted values (at least one), 0 <= p <= 1.
double quantile(const std::vector<double>& sorted, double p);

std::string stats_header(const Plan& plan);

// The rows of one combination from the per-step CSVs of its runs (their
// text, and the file each came from for messages).  OutputError, naming the
// file and line, for a CSV that is not a run's record.
std::string stats_rows(const Plan& plan, size_t combination, const std::vector<std::string>& csv_texts,
                       const std::vector<std::string>& csv_files);

// Writes OUTPUT/stats.csv over the complete runs of `out` (all of them
// when the sweep has ended; those so far when it was interrupted): to a
// temporary file renamed into place.  OutputError when it cannot be written
// or a run's CSV there does not read as one.
void write_stats(const Plan& plan, const Output& out);

}  // namespace plasmosim::sweep
