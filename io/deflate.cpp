#include "io/deflate.h"

#include <zlib.h>
#include <cstdint>
#include <cstring>

namespace plasmosim {

namespace {

constexpr uint32_t kAdler = 65521;

// Bits into bytes, the first bit in the lowest place (RFC 1951, 3.1.1).
struct BitWriter {
  std::vector<unsigned char>& out;
  uint64_t acc = 0;
  int count = 0;
  void put(uint32_t value, int bits) {
    acc |= static_cast<uint64_t>(value) << count;
    count += bits;
    while (count >= 8) {
      out.push_back(static_cast<unsigned char>(acc & 0xff));
      acc >>= 8;
      count -= 8;
    }
  }
  // A Huffman code goes most significant bit first.
  void code(uint32_t c, int bits) {
    uint32_t r = 0;
    for (int k = 0; k < bits; ++k) r |= ((c >> k) & 1u) << (bits - 1 - k);
    put(r, bits);
  }
  void flush() {
    if (count > 0) out.push_back(static_cast<unsigned char>(acc & 0xff));
    acc = 0;
    count = 0;
  }
};

// The fixed codes (RFC 1951, 3.2.6).
void literal(BitWriter& w, unsigned v) {
  if (v < 144)
    w.code(0x30 + v, 8);
  else
    w.code(0x190 + (v - 144), 9);
}

void symbol(BitWriter& w, unsigned s) {  // 256..287
  if (s < 280)
    w.code(s - 256, 7);
  else
    w.code(0xc0 + (s - 280), 8);
}

// A copy of `len` (3..258) bytes from distance 1.
void copy_previous(BitWriter& w, unsigned len) {
  static const unsigned base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  int k = 28;
  while (base[k] > len) --k;
  symbol(w, 257 + static_cast<unsigned>(k));
  if (extra[k] > 0) w.put(len - base[k], extra[k]);
  w.put(0, 5);  // distance code 0: distance 1
}

// The end of the run of zeros that starts at `i`.
size_t zeros_end(const unsigned char* in, size_t i, size_t n) {
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    if (word != 0) break;
    i += 8;
  }
  while (i < n && in[i] == 0) ++i;
  return i;
}

}  // namespace

bool deflate_sparse(const unsigned char* in, size_t n, std::vector<unsigned char>& out) {
  out.clear();
  const size_t budget = n / 8 + 64;
  out.reserve(budget + 16);
  out.push_back(0x78);  // deflate, 32 KiB window
  out.push_back(0x01);  // fastest; (0x78 * 256 + 0x01) % 31 == 0
  BitWriter w{out};
  w.put(1, 1);  // the last block
  w.put(1, 2);  // of the fixed codes
  uint64_t a = 1, b = 0;
  size_t i = 0;
  while (i < n) {
    if (out.size() > budget) return false;
    const unsigned v = in[i];
    if (v != 0) {
      literal(w, v);
      a = (a + v) % kAdler;
      b = (b + a) % kAdler;
      ++i;
      continue;
    }
    const size_t end = zeros_end(in, i, n);
    const size_t run = end - i;
    b = (b + (run % kAdler) * a) % kAdler;
    literal(w, 0);
    size_t left = run - 1;
    while (left >= 3) {
      const size_t len = left < 258 ? left : 258;
      copy_previous(w, static_cast<unsigned>(len));
      left -= len;
    }
    for (; left > 0; --left) literal(w, 0);
    i = end;
  }
  if (out.size() > budget) return false;
  symbol(w, 256);  // end of block
  w.flush();
  const uint32_t adler = static_cast<uint32_t>((b << 16) | a);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>((adler >> s) & 0xff));
  return true;
}

bool deflate_chunk(const unsigned char* in, size_t n, int level, std::vector<unsigned char>& out) {
  if (level == 1 && deflate_sparse(in, n, out)) return true;
  uLongf size = compressBound(static_cast<uLong>(n));
  out.resize(size);
  if (compress2(out.data(), &size, in, static_cast<uLong>(n), level) != Z_OK) return false;
  out.resize(size);
  return true;
}

}  // namespace plasmosim
