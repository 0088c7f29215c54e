/*
 * Splits the text of a comma-separated table into a DesignTable. parse_design pulls records one at
 * a time from a Splitter, which carries the position and line count from call to call. The first
 * record that is not blank becomes the header, and later ones are checked against it and stored
 * with their starting line. Anything malformed ends the parse with an InputError, so a returned
 * table has at least one row and no empty field.
 */
#include "sweep/design.h"

#include <set>

#include "model/errors.h"

namespace plasmosim::sweep {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The text and path are held by reference and must outlive the splitter. Each newline consumed,
// inside quotes or not, adds one to line.
struct Splitter {
  const std::string& text;
  const std::string& path;
  size_t pos = 0;
  int line = 1;

  [[noreturn]] void fail(int at, const std::string& what) const {
    throw InputError(path + ":" + std::to_string(at) + ": " + what);
  }

  // One record from `pos`: its fields, and whether each was quoted.  False
  // at the end of the text.
  bool record(std::vector<std::string>& fields, std::vector<bool>& quoted, int& start) {
    fields.clear();
    quoted.clear();
    if (pos >= text.size()) return false;
    start = line;
    for (;;) {
      while (pos < text.size() && blank(text[pos])) ++pos;
      std::string f;
      bool q = false;
      if (pos < text.size() && text[pos] == '"') {
        q = true;
        // An unclosed quote swallows the rest of the text, so the error names the line where it
        // opened.
        const int opened = line;
        ++pos;
        for (;;) {
          if (pos >= text.size()) fail(opened, "a quoted field is not closed");
          const char c = text[pos++];
          if (c == '"') {
            // A doubled quote stands for one: "a""b" gives a"b.
            if (pos < text.size() && text[pos] == '"') {
              f += '"';
              ++pos;
            } else {
              break;
            }
          } else {
            if (c == '\n') ++line;
            f += c;
          }
        }
        while (pos < text.size() && (blank(text[pos]) || text[pos] == '\r')) ++pos;
        if (pos < text.size() && text[pos] != ',' && text[pos] != '\n')
          fail(line, "text after the closing quote of a field");
      } else {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
          if (text[pos] == '"') fail(line, "a quote inside a field that does not start with one");
          f += text[pos++];
        }
        while (!f.empty() && (blank(f.back()) || f.back() == '\r')) f.pop_back();
      }
      fields.push_back(std::move(f));
      quoted.push_back(q);
      if (pos >= text.size()) return true;
      // A comma leads on to another field even at the end of the text, so "a," gives two fields,
      // the second empty.
      if (text[pos++] == '\n') {
        ++line;
        return true;
      }
    }
  }
};

}  // namespace

DesignTable parse_design(const std::string& text_in, const std::string& path) {
  // A byte order mark, as spreadsheets write it, is not part of the first name.
  const std::string text = text_in.rfind("\xEF\xBB\xBF", 0) == 0 ? text_in.substr(3) : text_in;
  Splitter s{text, path};
  DesignTable t;
  std::vector<std::string> fields;
  std::vector<bool> quoted;
  int start = 0;
  // A line holding only "" is quoted, so it is not skipped as blank but refused by the checks
  // below.
  auto is_blank = [&] { return fields.size() == 1 && fields[0].empty() && !quoted[0]; };

  bool have_header = false;
  while (s.record(fields, quoted, start)) {
    if (is_blank()) continue;
    if (!have_header) {
      std::set<std::string> seen;
      for (size_t c = 0; c < fields.size(); ++c) {
        if (fields[c].empty())
          s.fail(start, "column " + std::to_string(c + 1) + " has no name (the first line names the columns)");
        if (!seen.insert(fields[c]).second)
          s.fail(start, "column " + std::to_string(c + 1) + " (" + fields[c] + ") is named twice");
      }
      t.columns = fields;
      t.header_line = start;
      have_header = true;
      continue;
    }
    // The width is checked first because the next loop indexes t.columns by the row's fields.
    if (fields.size() != t.columns.size())
      s.fail(start, "the row has " + std::to_string(fields.size()) + " field" + (fields.size() == 1 ? "" : "s") +
                        ", the header " + std::to_string(t.columns.size()));
    for (size_t c = 0; c < fields.size(); ++c)
      if (fields[c].empty()) s.fail(start, "column " + std::to_string(c + 1) + " (" + t.columns[c] + "): empty value");
    // By now s.line has moved past the record, hence start.
    t.rows.push_back({start, fields});
  }
  if (!have_header)
    s.fail(1, "the design table is empty (the first line names the columns, each further line is a run)");
  if (t.rows.empty()) s.fail(t.header_line, "the design table has a header but no rows");
  return t;
}

}  // namespace plasmosim::sweep
