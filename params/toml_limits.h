// The limits a TOML text is held to before it is parsed: the TOML library
// descends once for every level of a document (a part of a dotted key or of
// a table header, an array, an inline table), so a text nested thousands of
// levels deep would overflow the stack.  Every TOML read goes through
// check_toml_limits first.
#pragma once
#include <cstddef>
#include <string>

namespace plasmosim {

// The deepest a value may sit in a TOML document, the levels counted
// together: each part of a table header (and the array of an array of
// tables), each part of a dotted key, each array and inline table.  A
// parameter file goes 2 deep, a sweep or experiment file 4 or 5.
inline constexpr int kMaxTomlDepth = 64;
// The largest TOML text: a parameter file is some 10 KB, a sweep file a few
// KB (a long design is a CSV table beside it).  A megabyte of tables nested
// 64 deep still takes the TOML library some 600 MB.
inline constexpr size_t kMaxTomlBytes = size_t{1} << 20;

// InputError naming `file` and the line where `text` goes deeper than
// kMaxTomlDepth, or `file` when it is larger than kMaxTomlBytes.  Strings
// and comments are skipped as TOML reads them; what is not TOML is left to
// the parser (whose refusal comes at or before the place the scan loses
// its way).
void check_toml_limits(const std::string& text, const std::string& file);

}  // namespace plasmosim
