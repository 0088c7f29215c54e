// The lattice sweeps in their fast forms give exactly what the plain loops
// give (the recount of the totals and of the free parasites, whatever the
// per-site parasite counts hold; the rebuild of the per-site parasites from
// the classes and their ageing, whatever the classes hold; the diffusion on every lattice side), in
// their plain and their AVX2 bodies (where the processor has AVX2) alike, and the same with one thread or two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "io/csv.h"
#include "medium/medium.h"
#include "model/convert.h"
#include "model/errors.h"
#include "pictures/pictures.h"
#include "tests/util.h"

using namespace plasmosim;

namespace {

// The recount as the plain loops do it: field after field, then the chain
// of truncations over the per-site parasites.
void plain_recount(const State& S, double* ctot, int32_t& nfreep) {
  const int32_t M = S.sites();
  for (int k = 1; k <= S.Nsubs; ++k) {
    double sum = 0.0;
    for (int32_t s = 0; s < M; ++s) sum += S.plane[k][s];
    ctot[k] = sum;
  }
  int32_t nf = 0;
  for (int32_t s = 0; s < M; ++s) nf = INT(static_cast<double>(nf) + S.Cpar[s]);
  nfreep = nf;
}

// The sweeps' bodies (plain, and AVX2 where the processor has it) on a
// lattice of 40 sites a side and one of 41, whose sites end in part of a
// vector and of a block.
struct Body {
  bool avx2;
  const char* side;
};
const Body kBodies[] = {{false, "40"}, {true, "40"}, {false, "41"}, {true, "41"}};

std::unique_ptr<State> state_for(const Body& b) {
  auto S = testutil::state_from({{"Ngrid", b.side}});
  S->workers->set_avx2(b.avx2);
  return S;
}

std::string label(const Body& b, const char* what) {
  return std::string(what) + (b.avx2 ? " (AVX2" : " (plain") + ", side " + b.side + ")";
}

}  // namespace

TEST(Sweeps, RecountMatchesThePlainLoopsForAnyParasiteCounts) {
  for (const Body& body : kBodies) {
    auto S = state_for(body);
    const int32_t M = S->sites();
    // Fractions, so that the field sums round differently in another order.
    for (int k = 1; k <= S->Nsubs; ++k)
      for (int32_t s = 0; s < M; ++s) S->plane[k][s] = 0.1 * ((s * 7 + k * 13) % 97) + 1e7 * (s % 3);
    const float big = 3.0e9f, nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
      const char* label;
      float a, b;  // written to alternate sites
    } cases[] = {
        {"whole counts", 3.0f, 0.0f},
        {"negative whole counts", -2.0f, 5.0f},
        {"fractions", 0.75f, 0.5f},
        {"counts past the 4-byte range", big, big},
        {"a partial sum past the range, the total back within it", 1.0e9f, -1.0e9f},
        {"past 2^24", 16777216.0f, 16777218.0f},
        {"not a number", nan, 1.0f},
    };
    for (const auto& c : cases) {
      for (int32_t s = 0; s < M; ++s) S->Cpar[s] = s % 2 ? c.b : c.a;
      if (std::string(c.label) == "a partial sum past the range, the total back within it")
        for (int32_t s = 0; s < M; ++s) S->Cpar[s] = s < 3 ? 1.0e9f : (s < 6 ? -1.0e9f : 0.0f);
      std::vector<double> want(S->Ctot.size(), 0.0);
      int32_t want_nf = 0;
      plain_recount(*S, want.data(), want_nf);
      recount(*S);
      for (int k = 1; k <= S->Nsubs; ++k) EXPECT_EQ(S->Ctot[k], want[k]) << label(body, c.label) << " field " << k;
      EXPECT_EQ(S->Nfreep, want_nf) << label(body, c.label);
    }
  }
}

// SORTID's rebuild of Cpar: each class rounded by NINT, each addition held
// as a float, site by site; values that round half away from zero, past 2^24
// (where the float sum rounds), either side of 2^30, at and past the 4-byte
// range, and NaN, on
// alternate sites and in one site of a block otherwise whole.
TEST(Sweeps, CparRebuildMatchesThePlainLoopForAnyClassContents) {
  for (const Body& body : kBodies) {
    auto S = state_for(body);
    const int32_t M = S->sites();
    ASSERT_GE(S->Nclas, 2);
    ASSERT_GT(M, 200);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
      const char* label;
      double a, b;  // alternate sites
      double odd;   // site 130 of class 1 (inside the third block of 64)
    } cases[] = {
        {"whole counts", 3.0, 0.0, 7.0},
        {"zeros of either sign, one count", 0.0, -0.0, 1.0},
        {"halves and near-halves", 2.5, -2.5, 0.49999999999999994},
        {"either side of 2^20", 1048575.5, -1048575.5, 1048576.0},
        {"past 2^24", 16777217.0, 3.0, 1.0},
        {"either side of 2^30", 1073741823.5, -1073741823.5, 1073741824.0},
        {"the edge of the 4-byte range", 2147483646.0, -2147483647.4, 2147483647.0},
        {"past the 4-byte range", 3.0e9, 1.0, -3.0e9},
        {"not a number", 1.0, 2.0, nan},
    };
    for (const auto& c : cases) {
      for (int k = 1; k <= S->Nclas; ++k)
        for (int32_t s = 0; s < M; ++s) S->plane[k][s] = (s + k) % 2 ? c.b : c.a;
      S->plane[1][130] = c.odd;
      std::vector<float> want(static_cast<size_t>(M));
      for (int32_t s = 0; s < M; ++s) {
        float v = 0.0f;
        for (int k = 1; k <= S->Nclas; ++k) v = static_cast<float>(v + static_cast<double>(NINT(S->plane[k][s])));
        want[static_cast<size_t>(s)] = v;
      }
      std::fill(S->Cpar.begin(), S->Cpar.end(), 7.5f);  // every site is to be written
      S->Nsort = 20;                                    // a drawing step
      const int32_t ninft = S->Ninft;
      SORTID(*S, 1);
      S->Ninft = ninft;
      for (int32_t s = 0; s < M; ++s)
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): equal to the bit, the sign of zero included
        ASSERT_EQ(std::memcmp(&S->Cpar[s], &want[static_cast<size_t>(s)], sizeof(float)), 0)
            << label(body, c.label) << " site " << s << ": " << S->Cpar[s] << " against "
            << want[static_cast<size_t>(s)];
    }
  }
}

// The ageing's removal of the oldest class: NINT of each site's value taken
// from its Cpar as a float, and the removed total, for the same contents.
TEST(Sweeps, AgeingMatchesThePlainLoopForAnyClassContents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* label;
    double a, b, odd;  // alternate sites; site 300 (inside the second block of 256)
  } cases[] = {
      {"whole counts", 3.0, 0.0, 7.0},
      {"zeros, one count", 0.0, 0.0, 5.0},
      {"zeros of either sign", -0.0, 0.0, -0.0},
      {"halves and near-halves", 2.5, -2.5, -0.49999999999999994},
      {"past 2^24", 16777217.0, 3.0, 1.0},
      {"either side of 2^30", -1073741823.5, 1073741823.5, 1073741824.5},
      {"the edge of the 4-byte range", 2147483646.0, -2147483647.4, 2147483645.5},
      {"past the 4-byte range", 3.0e9, 1.0, -3.0e9},
      {"not a number", 1.0, 2.0, nan},
  };
  for (const Body& body : kBodies)
    for (const auto& c : cases) {
      auto S = state_for(body);
      const int32_t M = S->sites();
      ASSERT_GT(M, 300);
      const int n = S->Nclas;
      for (int32_t s = 0; s < M; ++s) {
        S->plane[n][s] = s % 2 ? c.b : c.a;
        S->Cpar[s] = static_cast<float>(s % 7) + 0.5f;
      }
      S->plane[n][300] = c.odd;
      // A signalling NaN among the counts comes out quiet, as a float taken
      // to a double and back does, even where the class is zero.
      S->Cpar[1000] = std::numeric_limits<float>::signaling_NaN();
      std::vector<float> want(S->Cpar.begin(), S->Cpar.end());
      int64_t removed = 0;
      for (int32_t s = 0; s < M; ++s) {
        const int32_t q = NINT(S->plane[n][s]);
        removed += q;
        want[static_cast<size_t>(s)] = static_cast<float>(want[static_cast<size_t>(s)] - static_cast<double>(q));
      }
      const double* oldest = S->plane[n];
      S->Nfreep = INT32_MAX;
      S->Ctot[0] = 1.0e12;
      // More removed than counted stops the run, after the sites are done.
      const std::string what = label(body, c.label);
      if (INT32_MAX - removed < 0)
        EXPECT_THROW(age_parasites(*S), Stop) << what;
      else
        age_parasites(*S);
      EXPECT_EQ(S->Ctot[0], 1.0e12 - static_cast<double>(removed)) << what;
      for (int32_t s = 0; s < M; ++s) {
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): equal to the bit, the sign of zero included
        ASSERT_EQ(std::memcmp(&S->Cpar[s], &want[static_cast<size_t>(s)], sizeof(float)), 0) << what << " site " << s;
        ASSERT_TRUE(oldest[s] == 0.0 && !std::signbit(oldest[s])) << what << " site " << s;
      }
    }
}

namespace {

// The diffusion as written in the model: the whole Laplacian first, with
// the neighbours folded at the borders, then every site updated.  Written
// out here on purpose, apart from the medium's one Laplacian (laplacian_at
// in medium/actual.cpp), as the independent form both of its bodies are
// checked against.
void plain_diffusion(const State& S, int k, std::vector<double>& C) {
  const int N = S.Ngrid;
  const float w = static_cast<float>(1.0 / std::sqrt(2.0));
  std::vector<float> L(C.size());
  auto at = [&](int i, int j) { return C[static_cast<size_t>((j + N) % N) * N + (i + N) % N]; };
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) {
      const double c4 = 4.0 * at(i, j);
      const float so = static_cast<float>(at(i - 1, j) + at(i + 1, j) + at(i, j - 1) + at(i, j + 1));
      const float a = static_cast<float>(c4 - so);
      const float sd = static_cast<float>(at(i - 1, j - 1) + at(i - 1, j + 1) + at(i + 1, j - 1) + at(i + 1, j + 1));
      const float b = static_cast<float>((c4 - sd) * w);
      L[static_cast<size_t>(j) * N + i] = static_cast<float>(static_cast<double>(b) + a);
    }
  for (size_t s = 0; s < C.size(); ++s) C[s] = C[s] - static_cast<double>(S.Dif[k]) * L[s];
}

}  // namespace

// Every lattice side from 1 up (the rows are processed in a rolling order,
// with the first row kept aside), fractional amounts whose neighbour sums
// round differently as floats, and each field checked to the bit.
TEST(Sweeps, DiffusionMatchesTheWholeLaplacianFirstForEverySide) {
  for (bool avx2 : {false, true})
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 40}) {
      auto S = testutil::bare_state({{"Ngrid", std::to_string(n)},
                                     {"Nhalo", "1"},
                                     {"Nrad2", "0"},
                                     {"Nrad", "0"},
                                     {"Ddisp", "0"},
                                     {"Dif7", "0.05"},
                                     {"Dif8", "0.13"},
                                     {"Cini1", "0"},
                                     {"Cini7", "1e6"},
                                     {"Cini8", "1e5"}});
      const int32_t M = S->sites();
      std::vector<std::vector<double>> want;
      for (int k = S->Nclas + 1; k <= S->Nsubs; ++k) {
        // The last field: amounts far apart, a third of them +-1e17 at
        // scattered sites, so that a neighbour sum that adds a small amount
        // to a large one before the large one it cancels gives another value.
        const bool far_apart = k == S->Nsubs;
        auto scattered = [](int32_t s) {
          const uint32_t h = static_cast<uint32_t>(s) * 2654435761u;
          return (h >> 20) % 3 == 0 ? ((h >> 24) % 2 ? 1e17 : -1e17) : 0.5 + 0.25 * ((h >> 12) % 13);
        };
        for (int32_t s = 0; s < M; ++s)
          S->plane[k][s] = far_apart ? scattered(s) : 0.1 * k + 1e-3 * ((s * 37 + k) % 101) + (s % 5 == 0 ? 1e6 : 0.0);
        want.emplace_back(S->plane[k], S->plane[k] + M);
        plain_diffusion(*S, k, want.back());
      }
      S->workers->set_avx2(avx2);
      diffuse(*S);
      for (int k = S->Nclas + 1; k <= S->Nsubs; ++k)
        for (int32_t s = 0; s < M; ++s)
          ASSERT_EQ(S->plane[k][s], want[static_cast<size_t>(k - S->Nclas - 1)][static_cast<size_t>(s)])
              << (avx2 ? "AVX2" : "plain") << " side " << n << " field " << k << " site " << s;
    }
}

// A run's numbers and pictures do not depend on the number of threads the
// sweeps are shared out over, nor on their bodies (plain or AVX2), nor on
// whether the pictures' rows are shared with their own helper.
TEST(Sweeps, OneThreadOrTwoPlainOrAVX2GiveTheSameRunAndPictures) {
  struct Run {
    std::string csv;
    std::vector<display::WindowImage> pictures;
  };
  auto run_with = [](int threads, bool avx2, bool helper = false) {
    auto ps = read_params_file(testutil::example("small.par"), {{"Npas", "300"}});
    auto S = std::make_unique<State>();
    S->set_threads(threads);
    S->workers->set_avx2(avx2);
    display::Pictures pictures(helper ? 0 : INT32_MAX);
    setup(*S, ps.p, &pictures);
    Run r;
    r.csv = csv_row(*S, 0) + "\n";
    for (int32_t s = 1; s <= S->Npas; ++s) {
      if (run_step(*S, s) == StepOutcome::DiedOut) break;
      pictures.on_step(*S, s);
      r.csv += csv_row(*S, s) + "\n";
    }
    r.pictures = pictures.graphics().snapshot();
    return r;
  };
  const Run one = run_with(1, false);
  const struct {
    int threads;
    bool avx2, helper;
  } others[] = {{2, false, false}, {1, true, false}, {2, true, false}, {1, true, true}};
  for (const auto& o : others) {
    const Run r = run_with(o.threads, o.avx2, o.helper);
    const std::string what = std::to_string(o.threads) + (o.avx2 ? " threads, AVX2" : " threads, plain") +
                             (o.helper ? ", pictures' helper" : "");
    EXPECT_EQ(one.csv, r.csv) << what;
    ASSERT_EQ(one.pictures.size(), r.pictures.size()) << what;
    for (size_t k = 0; k < one.pictures.size(); ++k)
      EXPECT_TRUE(one.pictures[k].pixels == r.pictures[k].pixels) << what << ", window " << one.pictures[k].channel;
  }
}
