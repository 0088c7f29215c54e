// The conversions of reals to 4-byte integers: NINT is computed inline and
// must round exactly as the library's round (halves away from zero) on every
// double, including those just beside a half and those beyond the range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "model/convert.h"

using namespace plasmosim;

namespace {

// INT by its definition: the truncation inside the 4-byte range, INT32_MIN
// outside it and for NaN.
int32_t int_reference(double x) {
  const double t = std::trunc(x);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(t);
}

int32_t nint_reference(double x) {
  const double r = std::round(x);
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

}  // namespace

TEST(Convert, NintRoundsHalvesAwayFromZeroAndRefusesTheOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int32_t want;
  } cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {1.5, 2},
      {2.5, 3},
      {-2.5, -3},
      {2.4999999999999996, 2},
      {1e-300, 0},
      {-0.0, 0},
      {4503599627370495.5, INT32_MIN},
      {2147483647.4999998, 2147483647},
      {2147483647.5, INT32_MIN},
      {-2147483648.4999995, INT32_MIN},  // the smallest 4-byte integer itself
      {-2147483648.5, INT32_MIN},
      {-2147483647.5, INT32_MIN},
      {1e19, INT32_MIN},
      {inf, INT32_MIN},
      {-inf, INT32_MIN},
      {std::nan(""), INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NINT(c.x), c.want) << c.x;
    EXPECT_EQ(NINT(c.x), nint_reference(c.x)) << c.x;
  }
}

TEST(Convert, IntTruncatesAndGivesTheSmallestIntegerOutsideTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int32_t want;
  } cases[] = {
      {0.999999999999999889, 0},
      {-0.999999999999999889, 0},
      {2.5, 2},
      {-2.5, -2},
      {-0.0, 0},
      {2147483647.9999998, 2147483647},
      {2147483648.0, INT32_MIN},
      {-2147483648.9999995, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {1e19, INT32_MIN},
      {-1e300, INT32_MIN},
      {inf, INT32_MIN},
      {-inf, INT32_MIN},
      {std::nan(""), INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(INT(c.x), c.want) << c.x;
  std::mt19937_64 g(777);
  int bad = 0;
  for (int k = 0; k < 1000000; ++k) {
    const uint64_t b = g();
    double x;
    std::memcpy(&x, &b, sizeof x);
    const double y = std::ldexp(static_cast<double>(static_cast<int64_t>(g())), -static_cast<int>(g() % 40));
    for (double v : {x, y, std::nextafter(y, 0.0), -y})
      if (INT(v) != int_reference(v) && ++bad <= 5) ADD_FAILURE() << "INT(" << v << ")";
  }
  EXPECT_EQ(bad, 0);
}

TEST(Convert, NintAgreesWithTheLibraryRoundOnRandomDoubles) {
  std::mt19937_64 g(12345);
  int bad = 0;
  auto check = [&](double x) {
    if (NINT(x) != nint_reference(x) && ++bad <= 5) ADD_FAILURE() << "NINT(" << x << ")";
  };
  for (int k = 0; k < 1000000; ++k) {
    // Any bit pattern, and values of every scale with their neighbours.
    const uint64_t b = g();
    double x;
    std::memcpy(&x, &b, sizeof x);
    check(x);
    const double y = std::ldexp(static_cast<double>(static_cast<int64_t>(g())), -static_cast<int>(g() % 96));
    check(y);
    check(std::nextafter(y, 0.0));
    check(std::nextafter(y, std::numeric_limits<double>::infinity()));
  }
  for (int64_t i = -100000; i <= 100000; ++i)
    for (double d : {-0.5, 0.5, 0.49999999999999994, -0.49999999999999994, 0.5000000000000001})
      check(static_cast<double>(i) + d);
  EXPECT_EQ(bad, 0);
}
