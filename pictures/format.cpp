/*
 * Formats numbers as text and pads or replaces it to fill exactly the requested width.
 */
#include "pictures/format.h"

#include <cmath>
#include <cstdio>

namespace plasmosim::display {

namespace {
// "42" in 5 positions gets three leading blanks, "12345" in 3 becomes "***", and a width of 0 or
// less gives an empty string.
std::string fit(const std::string& s, int w) {
  if (w <= 0) return {};
  if (static_cast<int>(s.size()) > w) return std::string(static_cast<size_t>(w), '*');
  return std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
}
}  // namespace

std::string fmt_I(int64_t v, int w) { return fit(std::to_string(v), w); }

std::string fmt_F(double v, int w, int d) {
  if (!std::isfinite(v)) return fit(std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity"), w);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s = buf;
  // A value that rounds to zero keeps no minus sign.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return fit(s, w);
}

}  // namespace plasmosim::display
