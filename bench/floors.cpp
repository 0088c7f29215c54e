/*
 * Measures what a step cannot avoid paying, as yardsticks for its passes. The draws of a step are
 * recovered by stepping copies of its streams from their state before to their state after, and
 * can then be made again for timing. The lines its visits touch are counted by predicting each
 * visit from copies of the streams, running it on the live state and looking at what changed.
 * RandomLines touches a given number of lines at pseudo-random places in a table of a given span.
 */
#include "bench/floors.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "individuals/individuals.h"
#include "model/tables.h"
#include "sim/sim.h"

namespace plasmosim::bench {

uint64_t last_level_cache_bytes() {
  // The system's list of the caches: index0, index1, ... each with its
  // level and size ("32768K"); the highest level's size.
  int best_level = 0;
  uint64_t bytes = 0;
  for (int k = 0; k < 16; ++k) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(k) + "/";
    std::ifstream lf(dir + "level"), sf(dir + "size");
    int level = 0;
    uint64_t size = 0;
    char unit = 0;
    // Stops at the first index that cannot be read; if that is index0, the result stays 0. A size
    // of "32768K" becomes 32768 * 1024 = 33554432 bytes.
    if (!(lf >> level) || !(sf >> size)) break;
    if (sf >> unit) size *= unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : 1;
    if (level > best_level) best_level = level, bytes = size;
  }
  return bytes;
}

namespace {

std::vector<uint64_t> g_in, g_out;

uint32_t* seed_of(Streams& s, int k) {
  uint32_t* seeds[11] = {&s.Iseed, &s.destri, &s.iterac, &s.fluxind, &s.actual, &s.infect,
                         &s.inici, &s.menjad, &s.mort,   &s.movxy,   &s.sortid};
  return seeds[k];
}

// Draws from `from` until the seed is `to`.
uint64_t steps_between(uint32_t from, uint32_t to) {
  uint64_t n = 0;
  // This step has full period modulo 2^32, so any seed is reached in fewer than 2^32 steps. From 0
  // to 69070 the count is 2 (0, 1, 69070); equal seeds count as no draw.
  while (from != to) {
    from = from * 69069u + 1u;
    if (++n > (uint64_t{1} << 32)) throw std::runtime_error("draw count: the seed was never reached");
  }
  return n;
}

}  // namespace

void stream_pass(size_t read, size_t write) {
  const size_t nr = read / sizeof(uint64_t), nw = write / sizeof(uint64_t);
  if (g_in.size() < nr) g_in.assign(nr, 1);
  if (g_out.size() < nw) g_out.assign(nw, 0);
  // The reads are folded into acc and acc into what is written, so the compiler cannot drop the
  // first loop; the asm below makes the writes count as used. Sizes are cut to whole words: 20
  // bytes read 2 of them.
  uint64_t acc = 0;
  const uint64_t* in = g_in.data();
  for (size_t k = 0; k < nr; ++k) acc ^= in[k];
  uint64_t* out = g_out.data();
  for (size_t k = 0; k < nw; ++k) out[k] = acc + k;
  asm volatile("" : : "r"(out) : "memory");
}

uint64_t DrawCounts::total_uniforms() const {
  uint64_t t = normal_uniforms;
  for (uint64_t u : uniforms) t += u;
  return t;
}

DrawCounts count_draws(const Streams& before, const Streams& after) {
  DrawCounts d;
  d.before = before;
  Streams b = before, a = after;
  for (int k = 0; k < 11; ++k) d.uniforms[k] = steps_between(*seed_of(b, k), *seed_of(a, k));
  G05 g = before.g05;
  // Seed and saved_flag must both match, since the seed alone does not settle the generator's
  // state.
  while (!(g.seed == after.g05.seed && g.saved_flag == after.g05.saved_flag)) {
    (void)g.draw();
    if (++d.normals > (uint64_t{1} << 32)) throw std::runtime_error("draw count: the normal stream never matched");
  }
  d.normal_uniforms = g.uniforms - before.g05.uniforms;
  return d;
}

double replay_draws(const DrawCounts& d) {
  // Works on a copy, so each call replays the same draws. The returned sum keeps the loops from
  // being optimised away.
  Streams s = d.before;
  double acc = 0.0;
  for (int k = 0; k < 11; ++k) {
    uint32_t* seed = seed_of(s, k);
    for (uint64_t n = 0; n < d.uniforms[k]; ++n) acc += RAN(*seed);
  }
  for (uint64_t n = 0; n < d.normals; ++n) acc += s.g05.draw();
  return acc;
}

namespace {

constexpr uintptr_t kLine = 64;

uintptr_t line_of(const void* p) { return reinterpret_cast<uintptr_t>(p) / kLine; }

// The lines of one visit, each counted once.
struct LineSet {
  std::vector<uintptr_t> lines;
  void add(const void* p, size_t bytes) {
    const uintptr_t a = line_of(p), b = line_of(static_cast<const char*>(p) + bytes - 1);
    for (uintptr_t l = a; l <= b; ++l) lines.push_back(l);
  }
  uint64_t distinct() {
    std::sort(lines.begin(), lines.end());
    return static_cast<uint64_t>(std::unique(lines.begin(), lines.end()) - lines.begin());
  }
};

}  // namespace

VisitLines count_visit_lines(State& S) {
  VisitLines v;
  int32_t n = 0;
  TRIA(S, n);
  DESTRI(S, n);
  const int g = S.Nclas + 1, l = S.Nclas + 2;
  // The uptake's search: the sites after its own, up to the last one it can
  // reach, in the order drawn from its stream.
  const int32_t reach = S.Nsq[S.Nrad] - 1 + INT(S.Nring[S.Nrad] * static_cast<double>(S.Frac[0]));
  // With Nsq 9, Nring 16 and Frac[0] 0.5, reach is 8 + 8 = 16 sites. A reach of 0 or less gives
  // empty vectors, and the loops over m do nothing.
  std::vector<int32_t> around(static_cast<size_t>(std::max(reach, 0)));
  std::vector<double> before(around.size());
  LineSet site, search;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t r = S.Iorder[static_cast<size_t>(k)];
    const int32_t* rec = S.record(r);
    const int32_t type = rec[kType - 1], ix = rec[kIx - 1], iy = rec[kIy - 1];
    v.record += line_of(rec + kRecFields - 1) - line_of(rec) + 1;

    // Where MOVXY will move it, from a copy of its stream.
    uint32_t seed = S.rs.movxy;
    int32_t di, dj;
    movxy_draw(S.Pmov[type], seed, di, dj);
    const int32_t x = S.iwrap(1, ix + di, iy + dj), y = S.iwrap(2, ix + di, iy + dj);
    const int32_t from = S.site(ix, iy), to = S.site(x, y);
    site.lines.clear();
    site.add(&S.Nocu[static_cast<size_t>(from) * 6], 6 * sizeof(int32_t));
    site.add(&S.Nocu[static_cast<size_t>(to) * 6], 6 * sizeof(int32_t));
    site.add(&S.plane[g][to], sizeof(double));
    site.add(&S.plane[l][to], sizeof(double));
    site.add(&S.Cpar[static_cast<size_t>(to)], sizeof(float));

    // The further sites, if the uptake searches (it then draws the order
    // from its stream, as here from a copy).
    uint32_t mseed = S.rs.menjad;
    const int32_t q = INT(RAN(mseed) * (S.Nvord + 1));
    for (int32_t m = 1; m <= reach; ++m) {
      const int32_t ddi = S.Ioff[q][m + 1][0], ddj = S.Ioff[q][m + 1][1];
      const int32_t p = S.site(S.iwrap(1, x + ddi, y + ddj), S.iwrap(2, x + ddi, y + ddj));
      around[static_cast<size_t>(m - 1)] = p;
      // Kept because visit() changes the glucose, and the comparison after it needs the earlier
      // value.
      before[static_cast<size_t>(m - 1)] = S.plane[g][p];
    }
    const uint32_t menjad = S.rs.menjad;
    const double* glu_before = S.plane[g];  // the planes stay in place during the visits
    visit(S, S.step, r);
    ++v.visits;
    int32_t searched = 0;
    if (S.rs.menjad != menjad) {
      // It searched up to the last site it took from, or through all of
      // them when it took from none but the last.
      searched = reach;
      // Looks from the far end, so the first difference is the last site taken from: with changes
      // at 3 and 7 of 20, searched is 7.
      for (int32_t m = reach; m >= 1; --m)
        if (glu_before[around[static_cast<size_t>(m - 1)]] != before[static_cast<size_t>(m - 1)]) {
          searched = m;
          break;
        }
    }
    // Copied before distinct(), because std::unique leaves the tail of the vector unspecified. The
    // search set starts with the visit's own lines, so subtracting own leaves the new ones: 9
    // distinct with 4 own adds 5.
    search.lines = site.lines;
    const size_t own = site.distinct();
    for (int32_t m = 1; m <= searched; ++m) {
      const int32_t p = around[static_cast<size_t>(m - 1)];
      search.add(&S.plane[g][p], sizeof(double));
      if (before[static_cast<size_t>(m - 1)] != 0) search.add(&S.plane[l][p], sizeof(double));
    }
    v.site += own;
    v.search += search.distinct() - own;
    v.searched_sites += static_cast<uint64_t>(searched);
    if (S.Npt < 1) break;
  }
  parasitaemia(S);  // the infected count follows the tallies again, as after a step
  // The tables come to 44 bytes a site: 24 of occupancy, 16 for two planes and 4 of Cpar.
  v.span = static_cast<size_t>(S.records_in_use()) * kRecFields * sizeof(int32_t) +
           static_cast<size_t>(S.sites()) * (6 * sizeof(int32_t) + 2 * sizeof(double) + sizeof(float));
  return v;
}

RandomLines::RandomLines(uint64_t lines, size_t span) {
  const uint64_t nlines = std::max<uint64_t>(1, span / kLine);
  if (nlines > UINT32_MAX) throw std::runtime_error("random-access floor: the tables are too large");
  buf_.assign(nlines * (kLine / sizeof(uint64_t)), 0);
  idx_.resize(lines);
  // The xorshift never reaches 0 from a non-zero start, and the fixed start gives the same places
  // in each run.
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& i : idx_) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    i = static_cast<uint32_t>(x % nlines);
  }
}

void RandomLines::touch(int ahead) {
  uint64_t* b = buf_.data();
  const uint32_t* ix = idx_.data();
  const size_t n = idx_.size(), a = static_cast<size_t>(ahead);
  constexpr size_t kWords = kLine / sizeof(uint64_t);
  // Ends the prefetching loop before k + a passes the end of idx_: of 10 lines with ahead 4, the
  // first 6 are touched with a prefetch and the last 4 without.
  const size_t head = n > a ? n - a : 0;
  for (size_t k = 0; k < head; ++k) {
    __builtin_prefetch(b + ix[k + a] * kWords, 1);
    b[ix[k] * kWords] += 1;
  }
  for (size_t k = head; k < n; ++k) b[ix[k] * kWords] += 1;
  asm volatile("" : : "r"(b) : "memory");
}

int RandomLines::best_ahead() {
  int best = 0;
  double best_t = 1e300;
  // An untimed pass first, so that distance 0, the first one timed, does not bear the cost of cold
  // caches.
  touch(0);
  for (int ahead : {0, 4, 8, 16, 24, 32, 48, 64, 96, 128}) {
    double t = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      touch(ahead);
      t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (t < best_t) {
      best_t = t;
      best = ahead;
    }
  }
  return best;
}

}  // namespace plasmosim::bench
