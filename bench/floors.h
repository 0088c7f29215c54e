// The floors a step is compared with: moving its lattice bytes once (memory
// bandwidth), making its random draws (the draw floor), and touching the
// cache lines at random places that its visits touch (the random-access
// floor).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/state.h"

namespace plasmosim::bench {

// A plain streaming pass: reads `read` bytes from one buffer and writes
// `write` bytes to another (both kept between calls, grown on demand).
void stream_pass(size_t read, size_t write);

// The size of the processor's last-level cache (of the first processor, as
// the system lists it), or 0 where the system does not say.
uint64_t last_level_cache_bytes();

// The draws of one step, stream by stream, found from the seeds before and
// after the step.
struct DrawCounts {
  Streams before;
  uint64_t uniforms[11] = {};  // per uniform stream, in the order of `Streams`
  uint64_t normals = 0;        // normal deviates
  uint64_t normal_uniforms = 0;
  uint64_t total_uniforms() const;
};
DrawCounts count_draws(const Streams& before, const Streams& after);

// Makes the counted draws again, each stream in its own order; returns a
// value that depends on every draw.
double replay_draws(const DrawCounts& d);

// The cache lines at random places one step's visits touch: each visited
// record, the occupancy of its old and new site, the glucose, lactate and
// free parasites of its new site, and the further sites the uptake searches
// (their glucose, and their lactate where there is glucose).  Lines a visit
// touches twice count once.
struct VisitLines {
  uint64_t visits = 0;
  uint64_t record = 0;  // lines of the visited records
  uint64_t site = 0;    // lines of the old and new site
  uint64_t search = 0;  // lines of the further sites searched
  uint64_t searched_sites = 0;
  size_t span = 0;  // bytes of the tables these lines lie in
  uint64_t total() const { return record + site + search; }
};

// Runs the listing, the shuffle and the visits of one step on S (as the
// visit benchmark does), counting what each visit touches, and then the
// infected count.
VisitLines count_visit_lines(State& S);

// The random-access floor: `lines` cache lines at random places in a table of
// `span` bytes, each read and written once, gathered by a plain loop that
// asks for the line `ahead` places further on before touching its own.  The
// table lies on the pages the model's tables get (LatticeTable), so that
// the floor pays for the address translation what the visits pay.
class RandomLines {
 public:
  RandomLines(uint64_t lines, size_t span);
  void touch(int ahead);
  uint64_t lines() const { return idx_.size(); }
  // The prefetch distance (of 0, 4, 8, ... 128) at which touch() is fastest.
  int best_ahead();

 private:
  LatticeTable<uint64_t> buf_;
  std::vector<uint32_t> idx_;
};

}  // namespace plasmosim::bench
