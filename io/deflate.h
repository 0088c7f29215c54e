// Deflate for the NetCDF files' lattice counts, fast where they are nearly
// all 0.
//
// Level 1 of deflate is asked for speed; zlib spends as long on a block of
// zeros as on any other data.  The lattice counts of a snapshot (free
// parasites, cells and infected cells by class, type or stage) are zeros
// with a few small numbers, and most of the cost of writing them was zlib's.
// deflate_sparse codes such data in one pass: every run of zeros as one
// zero and copies of the byte before (distance 1), every other byte as a
// literal, in one block of the fixed codes, with the zlib header and the
// Adler-32 sum.  Any inflater reads the result: the NetCDF file holds
// ordinary deflate data, written chunk by chunk (H5Dwrite_chunk).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plasmosim {

// The zlib stream (RFC 1950/1951) of the `n` bytes at `in`, in `out`, coded
// as above; false (and `out` unspecified) when the data are not sparse: more
// than about one byte in eight not 0, where zlib itself does better.
bool deflate_sparse(const unsigned char* in, size_t n, std::vector<unsigned char>& out);

// The same stream (and the same answer) as deflate_sparse(in, n, out) for
// `n` bytes known to be 0 except perhaps the words of `word_size` bytes at
// the indices words[0..count) - base (ascending, distinct, inside the n
// bytes), without reading the rest: the cost goes with `count`, not `n`.
bool deflate_sparse_at(const unsigned char* in, size_t n, size_t word_size, const int32_t* words, size_t count,
                       int64_t base, std::vector<unsigned char>& out);

// The zlib stream of the `n` bytes at `in` at deflate level `level` (1-9),
// in `out`: by deflate_sparse at level 1 where it applies, by zlib
// otherwise.  False when zlib fails (no memory).
bool deflate_chunk(const unsigned char* in, size_t n, int level, std::vector<unsigned char>& out);

}  // namespace plasmosim
