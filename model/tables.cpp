#include "model/tables.h"

#include <vector>

#include "model/convert.h"

namespace plasmosim {

// The wrap table folds a coordinate up to Nhalo outside the lattice back onto
// it by one period.  Folding is the same for both coordinates, so one row
// serves Iwrap(1, i, j) (by i) and Iwrap(2, i, j) (by j).
void CPC(State& S) {
  const int N = S.Ngrid, H = S.Nhalo;
  for (int c = 1 - H; c <= N + H; ++c) {
    int f = c;
    if (c < 1) f = N + c;
    if (c > N) f = c - N;
    S.fold[c - 1 + H] = f;
  }
}

namespace {

// The position drawn from u for a pass at m: INT(u * m), which for
// 0 <= u < 1 and 2 <= m < 2^31 is the plain truncation.
inline int32_t pick(double u, int32_t m) { return static_cast<int32_t>(u * m); }

// The two-pass Fisher-Yates shuffle shared by the site orders and the
// visiting order: pass 1 from the top, pass 2 from the bottom.  Each pass
// takes its uniforms in pairs (RAN2), one after the other as RAN gives them.
void shuffle2(int32_t* a /* 1-based */, int32_t n, uint32_t& seed) {
  double u1, u2;
  int32_t m = n;
  for (; m >= 3; m -= 2) {
    RAN2(seed, u1, u2);
    std::swap(a[m], a[pick(u1, m) + 1]);
    std::swap(a[m - 1], a[pick(u2, m - 1) + 1]);
  }
  if (m == 2) std::swap(a[2], a[pick(RAN(seed), 2) + 1]);
  for (m = n; m >= 3; m -= 2) {
    RAN2(seed, u1, u2);
    std::swap(a[n - m + 1], a[n - m + pick(u1, m) + 1]);
    std::swap(a[n - m + 2], a[n - m + 1 + pick(u2, m - 1) + 1]);
  }
  if (m == 2) std::swap(a[n - 1], a[n - 2 + pick(RAN(seed), 2) + 1]);
}

}  // namespace

// Nperm random orders of all sites, each a further shuffle of the previous,
// drawn from the shared seed.
void DESCEL(State& S) {
  const int32_t M = S.sites();
  std::vector<int32_t> P(static_cast<size_t>(M) + 1);
  for (int32_t s = 1; s <= M; ++s) P[s] = s;
  for (int p = 1; p <= S.Nperm; ++p) {
    shuffle2(P.data(), M, S.rs.Iseed);
    int32_t* out = &S.Isitord[static_cast<size_t>(p - 1) * M];
    // Site number s is (i, j) with i = (s-1) mod Ngrid + 1, j = (s-1) div Ngrid + 1,
    // which is exactly the 0-based site index s-1.
    for (int32_t m = 1; m <= M; ++m) out[m - 1] = P[m] - 1;
  }
}

// Neighbourhood offsets ring by ring; version 0 in spiral order, versions
// 1..Nvord with each ring shuffled by rejection sampling.
void ITERAC(State& S) {
  const int H = S.Nhalo;
  int di[kNeighMax + 1] = {}, dj[kNeighMax + 1] = {};
  static thread_local int32_t ord[kNeighMax + 1][kMaxHalo + 1][kMaxOrders + 1];
  for (int m = 1; m <= kNeighMax; ++m)
    for (int r = 0; r <= kMaxHalo; ++r)
      for (int p = 0; p <= kMaxOrders; ++p) ord[m][r][p] = 0;
  for (int k = 1; k <= H; ++k) S.Nsq[k] = S.Nring[k] = 0;
  for (int r = 0; r <= H; ++r) S.Nsq[r] = (2 * r + 1) * (2 * r + 1);
  for (int r = 1; r <= H; ++r) {
    S.Nring[r - 1] = S.Nsq[r] - S.Nsq[r - 1];
    for (int m = S.Nsq[r - 1] + 1; m <= S.Nsq[r]; ++m) ord[m][r][0] = m;
  }
  S.Nring[H] = 0;
  ord[1][0][0] = 1;
  for (int p = 1; p <= S.Nvord; ++p) {
    ord[1][0][p] = 1;
    int m = 1;
    for (int r = 1; r <= H; ++r) {
      const int lo = S.Nsq[r - 1] + 1;
      const int width = S.Nsq[r] - S.Nsq[r - 1];
      while (m < S.Nsq[r]) {
        ++m;
        for (;;) {
          const float x = static_cast<float>(RAN(S.rs.iterac) * width + lo);
          const int c = INT(x);
          // The float rounding of the largest uniforms can land one past the
          // ring: such a candidate is drawn again, like a repeat.
          bool repeat = c > S.Nsq[r];
          for (int q = lo; q <= m - 1 && !repeat; ++q) repeat = ord[q][r][p] == c;
          if (!repeat) {
            ord[m][r][p] = c;
            break;
          }
        }
      }
    }
  }
  // Spiral: ring r starts at its corner (-r, -r) and runs counter-clockwise.
  di[1] = 0, dj[1] = 0;
  int m = 2;
  for (int r = 1; r <= H; ++r) {
    di[m] = -r, dj[m] = -r;
    for (int k = 0; k < 2 * r; ++k) ++m, di[m] = di[m - 1] + 1, dj[m] = dj[m - 1];
    for (int k = 0; k < 2 * r; ++k) ++m, di[m] = di[m - 1], dj[m] = dj[m - 1] + 1;
    for (int k = 0; k < 2 * r; ++k) ++m, di[m] = di[m - 1] - 1, dj[m] = dj[m - 1];
    for (int k = 0; k < 2 * r - 1; ++k) ++m, di[m] = di[m - 1], dj[m] = dj[m - 1] - 1;
    ++m;
  }
  for (int p = 0; p <= S.Nvord; ++p) {
    S.Ioff[p][1][0] = di[ord[1][0][p]];
    S.Ioff[p][1][1] = dj[ord[1][0][p]];
    for (int r = 1; r <= H; ++r)
      for (int q = S.Nsq[r - 1] + 1; q <= S.Nsq[r]; ++q) {
        S.Ioff[p][q][0] = di[ord[q][r][p]];
        S.Ioff[p][q][1] = dj[ord[q][r][p]];
      }
  }
}

// The live records that act in this step, in record order.
void TRIA(State& S, int32_t& n) {
  n = 0;
  const int32_t used = S.records_in_use();
  if (S.Itria == 0 || S.Itria == 2) {
    for (int32_t i = 1; i <= used; ++i)
      if (S.ind(kAlive, i) != 0) S.Iorder[++n] = i;
  }
  if (S.Itria == 1) {
    for (int32_t i = 1; i <= used; ++i) {
      if (S.ind(kAlive, i) == 0) continue;
      const int t = S.ind(kType, i);
      // A type without a positive period acts every step.
      const int32_t per = (t >= 1 && t <= 5 && S.Iper[t] > 0) ? S.Iper[t] : 1;
      if (S.ind(kAge, i) % per == 0)
        S.Iorder[++n] = i;
      else
        S.ind(kVigour, i) += 1;
    }
  }
}

void DESTRI(State& S, int32_t& n) { shuffle2(S.Iorder.data(), n, S.rs.destri); }

}  // namespace plasmosim
