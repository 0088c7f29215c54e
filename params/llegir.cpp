// LLEGIR: the parameter file reader.
//
// The file is read line by line in list-directed form: values separated by
// blanks or commas, a read that needs more values than its line holds
// continues on the following lines, values left over on the last line used
// are ignored, and a label line is skipped whole.  Also understood, as a
// list-directed read does: a null value (two commas) and a slash, which both
// leave the value unchanged, and the repeat form r*c.
#include "params/llegir.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/errors.h"
#include "params/reader.h"
#include "params/table.h"

namespace plasmosim {

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
    if (out.size() > 40) {
      out += "...";
      break;
    }
  }
  return out + "'";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class ParReader : public ValueSource {
 public:
  ParReader(const std::string& text, const std::string& file) : file_(file) {
    std::string cur;
    for (char c : text) {
      if (c == '\n') {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines_.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) {
      if (cur.back() == '\r') cur.pop_back();
      lines_.push_back(cur);
    }
  }

  void read_line(int line, int labels, std::vector<SourceValue>& slots) override {
    skip_labels(labels, line - labels);
    values(slots, line);
  }

 private:
  void skip_labels(int n, int expect_line) {
    for (int k = 0; k < n; ++k) {
      if (next_ >= lines_.size())
        refuse(static_cast<int>(next_) + 1, std::nullopt,
               "the file ends here; expected the label line " + std::to_string(expect_line + k) + " of 122");
      ++next_;
    }
  }

  // Reads the values of one list-directed read; the read starts on a new line.
  void values(std::vector<SourceValue>& slots, int expect_line) {
    const int first = static_cast<int>(next_) + 1;
    if (next_ >= lines_.size()) {
      std::string what = slots.empty() ? std::string("an empty value line") : "a value for " + slots[0].name;
      refuse(first, slots.empty() ? std::nullopt : std::optional<std::string>(slots[0].name),
             "the file ends here; expected " + what + " (line " + std::to_string(expect_line) + " of 122)");
    }
    size_t k = 0;      // slot being filled
    int repeat = 0;    // copies left of a repeated value
    std::string rtok;  // the repeated token (empty: null values)
    const std::string* ln = &lines_[next_++];
    size_t pos = 0;
    while (k < slots.size()) {
      if (repeat > 0) {
        if (!rtok.empty()) assign(slots[k], rtok, static_cast<int>(next_));
        ++k, --repeat;
        continue;
      }
      while (pos < ln->size() && is_blank((*ln)[pos])) ++pos;
      if (pos >= ln->size()) {
        if (next_ >= lines_.size())
          refuse(static_cast<int>(next_) + 1, slots[k].name,
                 "the file ends here; expected a value for " + slots[k].name + " (started on line " +
                     std::to_string(first) + ")");
        ln = &lines_[next_++];
        pos = 0;
        continue;
      }
      char c = (*ln)[pos];
      if (c == ',') {  // null value
        ++pos, ++k;
        continue;
      }
      if (c == '/') break;  // a slash ends the read
      size_t start = pos;
      while (pos < ln->size() && !is_blank((*ln)[pos]) && (*ln)[pos] != ',' && (*ln)[pos] != '/') ++pos;
      std::string tok = ln->substr(start, pos - start);
      while (pos < ln->size() && is_blank((*ln)[pos])) ++pos;
      if (pos < ln->size() && (*ln)[pos] == ',') ++pos;
      size_t star = tok.find('*');
      if (star != std::string::npos) {
        int32_t r = 0;
        std::string why;
        if (!parse_int_token(tok.substr(0, star), r, why) || r < 1)
          refuse(static_cast<int>(next_), slots[k].name,
                 "parameter " + slots[k].name + ": bad repeat count in " + quote(tok));
        repeat = r;
        rtok = tok.substr(star + 1);
        continue;
      }
      assign(slots[k], tok, static_cast<int>(next_));
      ++k;
    }
    for (auto& s : slots) {
      s.file = file_;
      s.line = first;
    }
  }

  // A refusal of line `line` (`name`: the parameter it concerns; `reason`:
  // the message after the place).
  [[noreturn]] void refuse(int line, const std::optional<std::string>& name, const std::string& reason) const {
    throw InputError(InputFields{.file = file_, .line = line, .name = name, .reason = reason});
  }

  void assign(SourceValue& s, const std::string& tok, int line) {
    std::string why;
    bool ok = s.is_int ? parse_int_token(tok, s.i, why) : parse_real_token(tok, s.f, why);
    if (!ok) refuse(line, s.name, "parameter " + s.name + ": " + why + ", found " + quote(tok));
  }

  std::string file_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

std::string join_names(const std::vector<const ParamInfo*>& rows, int64_t nclas) {
  std::string s;
  for (const auto* p : rows) {
    if (!s.empty()) s += ' ';
    s += param_name(*p, nclas);
  }
  return s;
}

int64_t count_of(const ParamSet& ps, const char* name) {
  for (const auto& e : ps.entries)
    if (e.name == name) return static_cast<int64_t>(e.value);
  return 0;
}

std::string value_text(const ParamEntry& e) {
  return e.is_int ? std::to_string(static_cast<int64_t>(e.value)) : real_text(static_cast<float>(e.value));
}

}  // namespace

ParamSet LLEGIR(const std::string& text, const std::string& file, const Overrides& ov) {
  return read_par_params(text, file, ov, true);
}

ParamSet read_par_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked) {
  ParReader src(text, file);
  return read_values(src, file, ov, checked);
}

std::string write_par(const ParamSet& ps) {
  const auto& table = param_table();
  const int64_t nclas = count_of(ps, "Nclas");
  std::map<int, std::vector<const ParamEntry*>> by_line;
  for (const auto& e : ps.entries) by_line[table[static_cast<size_t>(e.row)].line].push_back(&e);
  std::string out;
  int prev = 0;
  for (size_t r = 0; r < table.size();) {
    const int line = table[r].line;
    std::vector<const ParamInfo*> rows;
    for (; r < table.size() && table[r].line == line; ++r) rows.push_back(&table[r]);
    std::vector<std::string> labels;
    const std::string names = join_names(rows, nclas);
    const std::string what = rows.size() == 1 ? names + ": " + rows[0]->description : names;
    switch (line - prev - 1) {
      case 1: labels = {what}; break;
      case 2: labels = {group_title(rows[0]->group), what}; break;
      default: labels = {group_title(rows[0]->group), names, rows[0]->description}; break;
    }
    for (const auto& l : labels) out += l + "\n";
    std::string values;
    for (const ParamEntry* e : by_line[line]) {
      if (!values.empty()) values += ' ';
      values += value_text(*e);
    }
    out += values + "\n";
    prev = line;
  }
  return out;
}

}  // namespace plasmosim
