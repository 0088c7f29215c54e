/*
 * Walks a TOML text once, character by character, and refuses it at the first place that goes
 * deeper than the limit. A mode says what the next character can be, and a stack of open arrays
 * and inline tables says at which depth new keys and values begin. The stack lives in a vector, so
 * nesting in the text costs no call depth here. Malformed text is stepped over, not reported.
 */
#include "params/toml_limits.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/errors.h"

namespace plasmosim {

namespace {

// Where the scan is: a key (or the start of a line), a table header, a
// value, or past a value (a comma, a closing bracket, the end of the line).
enum class Mode { Key, Header, Value, After };

// strchr also finds the terminating zero of its list, so a NUL character is neither part of a key
// nor part of a value; the scan steps over it singly.
bool key_char(char c) { return !std::strchr(" \t\r\n.=#[]{},\"'", c); }
bool value_end(char c) { return std::strchr(" \t\r\n,]}#[{=", c) != nullptr; }

}  // namespace

void check_toml_limits(const std::string& text, const std::string& file) {
  if (text.size() > kMaxTomlBytes)
    throw InputError(InputFields{
        .file = file,
        .reason = "larger than " + std::to_string(kMaxTomlBytes >> 20) + " MB; not a TOML file of plasmosim"});
  struct Open {
    char kind;  // '[' or '{'
    int depth;  // the depth of the array or inline table itself
  };
  std::vector<Open> open;
  int table = 0;        // the depth of the table the last header opened
  int parts = 0;        // the parts of the key (or header) read so far
  int value_depth = 0;  // the depth of the value being read
  bool array_of_tables = false;
  int line = 1;
  Mode mode = Mode::Key;
  // Captures by reference, so the message names the line reached at the moment of the call. Depth
  // 64 still passes, 65 is refused.
  const auto refuse = [&](int depth) {
    if (depth > kMaxTomlDepth)
      throw InputError(InputFields{.file = file,
                                   .line = line,
                                   .reason = "nested more than " + std::to_string(kMaxTomlDepth) +
                                             " levels deep (table and key parts, arrays, inline tables)"});
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '\n') {
      ++line, ++i;
      // Inside an open array or inline table a newline ends nothing, so the mode stays as it is.
      if (open.empty()) mode = Mode::Key, parts = 0;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string: skipped whole, its newlines counted.
      if (text.compare(i, 3, std::string(3, c)) == 0) {
        i += 3;
        while (i < n && text.compare(i, 3, std::string(3, c)) != 0) {
          if (text[i] == '\n') ++line;
          // In a basic string a backslash takes the next character with it, so an escaped quote
          // closes nothing. A newline after the backslash is left for the next round, which counts
          // it.
          i += (c == '"' && text[i] == '\\' && i + 1 < n && text[i + 1] != '\n') ? 2 : 1;
        }
        i = std::min(n, i + 3);
        for (int extra = 0; extra < 2 && i < n && text[i] == c; ++extra) ++i;  // """a""""
      } else {
        ++i;
        while (i < n && text[i] != c && text[i] != '\n') i += (c == '"' && text[i] == '\\' && i + 1 < n) ? 2 : 1;
        if (i < n && text[i] == c) ++i;
      }
      // A quoted part is only counted here; the depth is tested at the '=' or ']' that ends the
      // key or header.
      if (mode == Mode::Key || mode == Mode::Header)
        ++parts;
      else if (mode == Mode::Value)
        mode = Mode::After;
      continue;
    }
    switch (mode) {
      case Mode::Key:
        if (c == '[' && open.empty() && parts == 0) {
          array_of_tables = i + 1 < n && text[i + 1] == '[';
          i += array_of_tables ? 2 : 1;
          mode = Mode::Header;
          continue;
        }
        if (c == '=') {
          // After [a.b], the key c.d gives 2 + 2 = 4. If its value is an array holding { e = 1 },
          // the array sits at 4, the inline table at 5 and e at 6.
          value_depth = (open.empty() ? table : open.back().depth) + parts;
          refuse(value_depth);
          parts = 0;
          mode = Mode::Value;
        } else if (c == '}' && !open.empty() && open.back().kind == '{') {
          open.pop_back();  // {} or a comma before the brace
          mode = Mode::After;
        } else if (key_char(c)) {
          while (i < n && key_char(text[i])) ++i;
          ++parts;
          refuse((open.empty() ? table : open.back().depth) + parts);
          continue;
        }
        ++i;
        continue;
      case Mode::Header:
        if (c == ']') {
          // [a.b] opens a table at depth 2, [[a.b]] one at depth 3.
          table = parts + (array_of_tables ? 1 : 0);
          refuse(table);
          parts = 0;
          i += (array_of_tables && i + 1 < n && text[i + 1] == ']') ? 2 : 1;
          mode = Mode::After;
          continue;
        }
        if (key_char(c)) {
          while (i < n && key_char(text[i])) ++i;
          ++parts;
          refuse(parts);
          continue;
        }
        ++i;
        continue;
      case Mode::Value:
        if (c == '[' || c == '{') {
          open.push_back({c, value_depth});
          if (c == '[') {
            value_depth += 1;
            refuse(value_depth);
          } else {
            mode = Mode::Key;
            parts = 0;
          }
        } else if (c == ']' && !open.empty() && open.back().kind == '[') {
          open.pop_back();  // [] or a comma before the bracket
          mode = Mode::After;
        } else if (!value_end(c)) {
          while (i < n && !value_end(text[i])) ++i;
          // What follows a space in a value, such as the time after a date, is passed over in
          // After mode.
          mode = Mode::After;
          continue;
        }
        ++i;
        continue;
      case Mode::After:
        if (c == ',' && !open.empty()) {
          if (open.back().kind == '[') {
            // Siblings in an array share one depth, taken from the array again because an element
            // before the comma may have changed value_depth.
            value_depth = open.back().depth + 1;
            mode = Mode::Value;
          } else {
            mode = Mode::Key;
            parts = 0;
          }
        } else if ((c == ']' || c == '}') && !open.empty() && open.back().kind == (c == ']' ? '[' : '{')) {
          open.pop_back();
        }
        ++i;
        continue;
    }
  }
}

}  // namespace plasmosim
