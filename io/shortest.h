// The shortest decimal text that reads back to the identical value: for a
// double (the CSV's totals, sweep values) or a 4-byte real (parameters).
#pragma once
#include <charconv>
#include <string>
#include <type_traits>

namespace plasmosim {

template <class T>
requires std::is_floating_point_v<T> std::string shortest(T v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace plasmosim
