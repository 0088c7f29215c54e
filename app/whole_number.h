// A check of a command-line option that takes a whole number (a count of
// steps, runs, tasks): a value outside what the option takes is refused
// naming the option, the value and the range, e.g. "--stop-after:
// 99999999999 is not a whole number from 0 to 2147483647".
#pragma once
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace plasmosim {

// The numbers lo..hi, decimal; the value is handed on in its plain form
// (so that "010" is ten, as it reads, not the octal eight), which needs the
// validator given to an option's transform(), not check().  `name`: what
// --help shows after the type.
inline CLI::Validator whole_number(int64_t lo, int64_t hi, const std::string& name) {
  return CLI::Validator(
      [lo, hi](std::string& in) -> std::string {
        int64_t v = 0;
        const char* end = in.data() + in.size();
        const auto r = std::from_chars(in.data(), end, v);
        if (in.empty() || r.ec != std::errc() || r.ptr != end || v < lo || v > hi)
          return in + " is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        in = std::to_string(v);
        return {};
      },
      name);
}

// 1 up to the largest T.
template <class T>
CLI::Validator positive_number() {
  return whole_number(1, static_cast<int64_t>(std::min<uint64_t>(std::numeric_limits<T>::max(), INT64_MAX)),
                      "POSITIVE");
}

// 0 up to the largest T.
template <class T>
CLI::Validator non_negative_number() {
  return whole_number(0, static_cast<int64_t>(std::min<uint64_t>(std::numeric_limits<T>::max(), INT64_MAX)),
                      "NONNEGATIVE");
}

}  // namespace plasmosim
