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

// The end of the run of zeros that starts at `i`: 32 bytes at a time
// while they are all 0.
size_t zeros_end(const unsigned char* in, size_t i, size_t n) {
  while (i + 32 <= n) {
    uint64_t w[4];
    std::memcpy(w, in + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    if (word != 0) break;
    i += 8;
  }
  while (i < n && in[i] == 0) ++i;
  return i;
}

// The coding of a byte stream given as bytes and runs of zeros: every
// maximal run of zeros as one zero literal and copies of the byte before,
// every other byte as a literal, and the Adler-32 sum along.
class SparseCoder {
 public:
  SparseCoder(size_t n, std::vector<unsigned char>& out) : budget_(n / 8 + 64), w_{out} {
    out.clear();
    out.reserve(budget_ + 16);
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x01);  // fastest; (0x78 * 256 + 0x01) % 31 == 0
    w_.put(1, 1);         // the last block
    w_.put(1, 2);         // of the fixed codes
  }
  void zeros(size_t run) { zeros_ += run; }
  void byte(unsigned v) {
    if (v == 0) {
      ++zeros_;
      return;
    }
    flush_zeros();
    literal(w_, v);
    a_ = (a_ + v) % kAdler;
    b_ = (b_ + a_) % kAdler;
  }
  // Past the budget: the data are not sparse (the output only grows).
  bool over() const { return w_.out.size() > budget_; }
  // The end of the block and the sum; false when past the budget.
  bool finish() {
    flush_zeros();
    if (over()) return false;
    symbol(w_, 256);  // end of block
    w_.flush();
    const uint32_t adler = static_cast<uint32_t>((b_ << 16) | a_);
    for (int s = 24; s >= 0; s -= 8) w_.out.push_back(static_cast<unsigned char>((adler >> s) & 0xff));
    return true;
  }

 private:
  void flush_zeros() {
    if (zeros_ == 0) return;
    b_ = (b_ + (zeros_ % kAdler) * a_) % kAdler;
    literal(w_, 0);
    size_t left = zeros_ - 1;
    if (left >= 258) {
      // The longest copy, over and over: symbol 285 (code 0xc5 in 8 bits,
      // most significant first) and distance code 0 in 5 bits.
      constexpr uint32_t kCopy258 = [] {
        uint32_t r = 0;
        for (int k = 0; k < 8; ++k) r |= ((0xc5u >> k) & 1u) << (7 - k);
        return r;
      }();
      for (; left >= 258; left -= 258) w_.put(kCopy258, 13);
    }
    while (left >= 3) {
      const size_t len = left < 258 ? left : 258;
      copy_previous(w_, static_cast<unsigned>(len));
      left -= len;
    }
    for (; left > 0; --left) literal(w_, 0);
    zeros_ = 0;
  }

  size_t budget_;
  BitWriter w_;
  uint64_t a_ = 1, b_ = 0;
  size_t zeros_ = 0;  // the run of zeros not yet coded
};

}  // namespace

bool deflate_sparse(const unsigned char* in, size_t n, std::vector<unsigned char>& out) {
  SparseCoder c(n, out);
  size_t i = 0;
  while (i < n) {
    if (c.over()) return false;
    if (in[i] != 0) {
      c.byte(in[i++]);
      continue;
    }
    const size_t end = zeros_end(in, i, n);
    c.zeros(end - i);
    i = end;
  }
  return c.finish();
}

bool deflate_sparse_at(const unsigned char* in, size_t n, size_t word_size, const int32_t* words, size_t count,
                       int64_t base, std::vector<unsigned char>& out) {
  SparseCoder c(n, out);
  size_t pos = 0;
  for (size_t k = 0; k < count; ++k) {
    if ((k & 255) == 0 && c.over()) return false;
    const size_t at = static_cast<size_t>(words[k] - base) * word_size;
    c.zeros(at - pos);
    for (size_t j = 0; j < word_size; ++j) c.byte(in[at + j]);
    pos = at + word_size;
  }
  c.zeros(n - pos);
  return c.finish();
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
