// Little binary writer and reader for the saved display state.
#pragma once
#include <algorithm>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "model/errors.h"

namespace plasmosim::display {

template <class T>
void put(std::ostream& o, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  o.write(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
T get(std::istream& i) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v{};
  if (!i.read(reinterpret_cast<char*>(&v), sizeof v)) throw InputError("display state: the data end too early");
  return v;
}

template <class T>
void get_array(std::istream& i, T* p, size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!i.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n * sizeof(T))))
    throw InputError("display state: the data end too early");
}

inline void put_string(std::ostream& o, const std::string& s) {
  put<uint32_t>(o, static_cast<uint32_t>(s.size()));
  o.write(s.data(), static_cast<std::streamsize>(s.size()));
}

inline std::string get_string(std::istream& i, uint32_t limit = 4096) {
  const uint32_t n = get<uint32_t>(i);
  if (n > limit) throw InputError("display state: a text of " + std::to_string(n) + " bytes is out of range");
  std::string s(n, '\0');
  if (n && !i.read(s.data(), n)) throw InputError("display state: the data end too early");
  return s;
}

template <class T>
void put_vector(std::ostream& o, const std::vector<T>& v) {
  put<uint64_t>(o, v.size());
  if (!v.empty()) o.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Reads a vector that must hold exactly `expect` elements.  It grows a
// megabyte at a time as the data arrive, so that a size the data do not hold
// is refused without allocating it first.
template <class T>
void get_vector(std::istream& i, std::vector<T>& v, uint64_t expect) {
  const uint64_t n = get<uint64_t>(i);
  if (n != expect)
    throw InputError("display state: a table of " + std::to_string(n) + " entries where " + std::to_string(expect) +
                     " were expected");
  constexpr uint64_t kChunk = (uint64_t{1} << 20) / sizeof(T) + 1;
  v.clear();
  while (v.size() < n) {
    const size_t at = v.size(), m = static_cast<size_t>(std::min<uint64_t>(kChunk, n - at));
    v.resize(at + m);
    if (!i.read(reinterpret_cast<char*>(v.data() + at), static_cast<std::streamsize>(m * sizeof(T))))
      throw InputError("display state: the data end too early");
  }
}

}  // namespace plasmosim::display
