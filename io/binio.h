// The binary stream of the saved states: the checkpoints and the pictures'
// section in them.  Values go as their bytes in this machine's order, tables
// with their count (8 bytes) in front, texts with their length in front.
//
// Bytes go to a ByteSink: a string, a count of them (to learn a length
// before writing it), or a file, so that large tables stream from where they
// lie without a copy.  They are read back from a span of bytes that the
// reader never passes: every read checks that the data hold it first.
//
// A class with a saved state lists its fields once, in a walker
//   template <class Ar, class Self> static void fields(Ar& ar, Self& self);
// walked with a BinWriter to save (Self const) and a BinReader to load.  The
// two have the same operations, so what is written and what is read cannot
// drift apart; checks of values read go in `if constexpr (Ar::kLoading)` or
// in `ar.check(ok, what)`, which does nothing when saving.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/errors.h"

namespace plasmosim {

// Data that end early or hold what cannot be: a refused input.
struct FormatError : InputError {
  using InputError::InputError;
};

class ByteSink {
 public:
  virtual void write(const void* p, size_t n) = 0;

 protected:
  ~ByteSink() = default;
};

class StringSink final : public ByteSink {
 public:
  std::string buf;
  void write(const void* p, size_t n) override { buf.append(static_cast<const char*>(p), n); }
};

class CountSink final : public ByteSink {
 public:
  uint64_t n = 0;
  void write(const void*, size_t k) override { n += k; }
};

class BinWriter {
 public:
  static constexpr bool kLoading = false;
  explicit BinWriter(ByteSink& s) : s_(s) {}

  template <class T>
  void value(const T& v, const char* = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>);
    s_.write(&v, sizeof v);
  }
  // One byte, 1 or 0.
  void flag(const bool& v, const char* = nullptr) { value<uint8_t>(v ? 1 : 0); }
  // n elements as they lie in memory, no count.
  template <class T>
  void raw(const T* p, size_t n, const char* = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (n) s_.write(p, n * sizeof(T));
  }
  void bytes(std::string_view b) { raw(b.data(), b.size()); }
  // The count, then n elements.
  template <class T>
  void arr(const T* p, size_t n, const char* = nullptr) {
    value<uint64_t>(n);
    raw(p, n);
  }
  // The count, then the elements (the reader expects `n` of them).
  template <class T>
  void vec(const std::vector<T>& v, size_t /*n*/, const char* = nullptr) {
    arr(v.data(), v.size());
  }
  // Exactly n elements, no count: the vector's first n, zeros past its end.
  template <class T>
  void table(const std::vector<T>& v, size_t n, const char* = nullptr) {
    raw(v.data(), std::min(n, v.size()));
    for (size_t k = v.size(); k < n; ++k) value(T{});
  }
  // The length as a Len, then the bytes.
  template <class Len = uint64_t>
  void text(const std::string& s, const char* = nullptr, uint64_t /*limit*/ = 0) {
    value(static_cast<Len>(s.size()));
    bytes(s);
  }
  void check(bool, const char*) {}

 private:
  ByteSink& s_;
};

class BinReader {
 public:
  static constexpr bool kLoading = true;
  explicit BinReader(std::string_view b) : b_(b) {}

  template <class T>
  T get(const char* what) {
    T v;
    value(v, what);
    return v;
  }
  template <class T>
  void value(T& v, const char* what) {
    static_assert(std::is_trivially_copyable_v<T>);
    raw(&v, 1, what);
  }
  void flag(bool& v, const char* what) {
    const uint8_t b = get<uint8_t>(what);
    if (b > 1) fail(std::string(what) + ": a flag of " + std::to_string(b));
    v = b == 1;
  }
  template <class T>
  void raw(T* p, size_t n, const char* what) {
    static_assert(std::is_trivially_copyable_v<T>);
    need(n, sizeof(T), what);
    if (n) std::memcpy(static_cast<void*>(p), b_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
  }
  std::string_view bytes(size_t n, const char* what) {
    need(n, 1, what);
    const std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A table whose count must be n.
  template <class T>
  void arr(T* p, size_t n, const char* what) {
    count(n, what);
    raw(p, n, what);
  }
  // The same into a vector, sized only once the data are known to hold it
  // (a count the data do not hold is refused without allocating it).
  template <class T>
  void vec(std::vector<T>& v, size_t n, const char* what) {
    count(n, what);
    table(v, n, what);
  }
  // Exactly n elements, no count.
  template <class T>
  void table(std::vector<T>& v, size_t n, const char* what) {
    need(n, sizeof(T), what);
    v.resize(n);
    raw(v.data(), n, what);
  }
  template <class Len = uint64_t>
  void text(std::string& s, const char* what, uint64_t limit = UINT64_MAX) {
    const uint64_t n = get<Len>(what);
    if (n > limit) fail(std::string(what) + ": a text of " + std::to_string(n) + " bytes is out of range");
    s = bytes(static_cast<size_t>(n), what);
  }
  void check(bool ok, const char* what) const {
    if (!ok) fail(what);
  }
  [[noreturn]] void fail(const std::string& what) const { throw FormatError(what); }
  size_t left() const { return b_.size() - pos_; }

 private:
  void need(uint64_t n, size_t size, const char* what) const {
    if (n > left() / size) fail(std::string("ends inside ") + what);
  }
  void count(size_t n, const char* what) {
    const uint64_t m = get<uint64_t>(what);
    if (m != n)
      fail(std::string(what) + ": holds " + std::to_string(m) + " entries where " + std::to_string(n) +
           " were expected");
  }
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace plasmosim
