// A sweep of the large culture made one run at a time and two at a time, as
// `plasmosim sweep --jobs 1` and `--jobs 2` make it (sweep/local.h): the
// runs' own threads, their CSVs and the sweep's summary included.
#pragma once
#include <string>

namespace plasmosim::bench {

struct SweepTimes {
  bool ok = false;
  std::string error;
  int runs = 0, steps = 0;
  double one = 0, two = 0;  // seconds with one and with two runs at a time
};

// `runs` replicates of the large culture, `steps` steps each (0: the file's
// own), in a temporary folder removed afterwards.
SweepTimes time_sweeps(int runs, int steps);

}  // namespace plasmosim::bench
