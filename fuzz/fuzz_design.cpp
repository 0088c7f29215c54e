// Fuzz target: bytes -> a design table (the CSV of a sweep's runs).
//
// A refusal (InputError) is a normal outcome.  A crash, a sanitizer report, a
// hang, any other exception, or an accepted table whose rows do not all have
// the header's number of non-empty fields on increasing lines, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/errors.h"
#include "sweep/design.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "accepted design table: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  plasmosim::sweep::DesignTable t;
  try {
    t = plasmosim::sweep::parse_design(text, "fuzz.csv");
  } catch (const plasmosim::InputError&) {
    return 0;
  }
  if (t.columns.empty() || t.rows.empty()) finding("no columns or no rows");
  for (const auto& c : t.columns)
    if (c.empty()) finding("an empty column name");
  int line = t.header_line;
  for (const auto& r : t.rows) {
    if (r.fields.size() != t.columns.size()) finding("a row with another number of fields");
    if (r.line <= line) finding("rows out of line order");
    line = r.line;
    for (const auto& f : r.fields)
      if (f.empty()) finding("an empty field");
  }
  return 0;
}
