// The TOML parameter file: its keys checked against the parameter table,
// its values handed to the shared reading line by line of the 122-line
// format (the values it leaves out from its base file).
#include "params/toml_params.h"

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "model/errors.h"
#include "params/reader.h"
#include "params/table.h"
#include "params/toml_limits.h"

namespace plasmosim {

namespace {

namespace fs = std::filesystem;

std::string kind_of(const toml::node& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "true or false";
  if (v.is_array()) return "a list";
  if (v.is_table()) return "a table";
  if (v.is_floating_point()) return "a real number";
  if (v.is_integer()) return "an integer";
  return "a date or time";
}

// Whether `key` names row `p` with some count of classes or phases.
bool names_row(const std::string& key, const ParamInfo& p) {
  // Only Glucose and Lactate rows carry a number in their names; the others must match exactly.
  // For a base Dif, both Dif5 and Dif7 match but Dif alone does not, and at most 10 digits are
  // taken. Whether the number fits the file's counts is left to read_line and finish.
  if (p.index != ParamIndex::Glucose && p.index != ParamIndex::Lactate) return key == param_name(p, 0);
  const std::string b = p.base;
  if (key.size() <= b.size() || key.size() > b.size() + 10 || key.compare(0, b.size(), b) != 0) return false;
  return std::all_of(key.begin() + static_cast<long>(b.size()), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Serves the values of a parsed document to read_values. The constructor refuses misplaced and
// unknown keys, read_line fills slots and records in used_ the nodes it took, and finish refuses
// what was never taken, so it must come after the last read_line. The document and the base set
// are not copied and have to outlive the reader.
class TomlReader : public ValueSource {
 public:
  TomlReader(const toml::table& doc, const std::string& text, const std::string& file, const ParamSet* base)
      : doc_(doc), file_(file), base_(base) {
    std::string cur;
    for (char c : text) {
      if (c == '\n') {
        lines_.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last line is kept even without a newline at its end, so that line n of the file is
    // always lines_[n - 1].
    lines_.push_back(cur);
    check_keys();
  }

  // Looks for each slot in the file first, then in the base set, then leaves an optional one at
  // the value it came with. A slot that none of these settles is refused.
  void read_line(int, int, std::vector<SourceValue>& slots) override {
    const auto& table = param_table();
    for (auto& s : slots) {
      const ParamInfo& info = table[static_cast<size_t>(s.row)];
      const toml::table* sec = doc_.get_as<toml::table>(group_key(info.group));
      const toml::node* n = sec ? sec->get(s.name) : nullptr;
      if (n) {
        s.file = file_;
        s.line = static_cast<int>(n->source().begin.line);
        take(*n, s);
        used_.insert(n);
        continue;
      }
      if (base_) {
        // Matched by row and not by name, since the number in a name follows the counts and may
        // differ between the two files.
        const auto it = std::find_if(base_->entries.begin(), base_->entries.end(),
                                     [&](const ParamEntry& e) { return e.row == s.row; });
        if (it != base_->entries.end()) {
          // The place recorded is the one the base entry came from, not a line of this file.
          s.file = it->file;
          s.line = it->line;
          if (s.is_int)
            s.i = static_cast<int32_t>(it->value);
          else
            s.f = static_cast<float>(it->value);
          continue;
        }
      }
      if (info.optional) {
        s.file = file_;
        s.line = sec ? static_cast<int>(sec->source().begin.line) : 1;
        continue;
      }
      const int line = sec ? static_cast<int>(sec->source().begin.line) : 1;
      // Reached only for a required value that the base does not give either. When the base or a
      // default fills the slot, a key with the wrong number stays unused and finish refuses it.
      if (sec)  // a key for this value with other counts (Dif5 for Dif7)
        for (auto&& [k, v] : *sec)
          if (!used_.count(&v) && names_row(std::string(k.str()), info))
            refuse(k, std::string(k.str()),
                   "parameter " + std::string(k.str()) +
                       " is not part of this file: with its Nclas and Nfase the value is " + s.name);
      refuse(line, s.name,
             "missing parameter " + s.name + " in [" + group_key(info.group) + "] (" + info.description + ")" +
                 (base_ ? "; the base file " + base_->file + " has no value for it either" : std::string()));
    }
  }

  void finish(const ParamSet& ps) override {
    // Keys of parameters that the file's counts leave out.
    std::vector<std::string> names;
    for (const auto& e : ps.entries) names.push_back(e.name);
    const toml::key* first = nullptr;
    for (auto&& [sk, sv] : doc_) {
      const toml::table* sec = sv.as_table();
      if (!sec) continue;
      // A toml++ table is iterated in the order of its keys, not of the file, so the lines are
      // compared to report the earliest leftover. check_keys has already refused names that fit no
      // row of their section.
      for (auto&& [k, v] : *sec)
        if (!used_.count(&v) && (!first || k.source().begin.line < first->source().begin.line)) first = &k;
    }
    if (!first) return;
    int64_t nclas = 0, nfase = 0;
    for (const auto& e : ps.entries) {
      if (e.name == "Nclas") nclas = static_cast<int64_t>(e.value);
      if (e.name == "Nfase") nfase = static_cast<int64_t>(e.value);
    }
    const std::string key(first->str());
    refuse(*first, key,
           "parameter " + key + " is not part of a file with Nclas = " + std::to_string(nclas) +
               " and Nfase = " + std::to_string(nfase) + " (nearest: " + nearest_name(key, names) + ")");
  }

 private:
  // A refusal of line `line` of the file (`name`: the parameter it concerns;
  // `reason`: the message after the place), or of the line of a key or value.
  [[noreturn]] void refuse(int line, const std::optional<std::string>& name, const std::string& reason) const {
    throw InputError(InputFields{.file = file_, .line = line, .name = name, .reason = reason});
  }
  [[noreturn]] void refuse_value(const toml::node& n, const SourceValue& s, const std::string& why) const {
    refuse(n, s.name, "parameter " + s.name + ": " + why);
  }
  // Takes a key or a node, since both have a source(). The cast to int in the body selects the
  // overload above, which does the throwing.
  template <class KeyOrNode>
  [[noreturn]] void refuse(const KeyOrNode& at, const std::optional<std::string>& name,
                           const std::string& reason) const {
    refuse(static_cast<int>(at.source().begin.line), name, reason);
  }

  // Every key names a section or a parameter of its section.
  void check_keys() {
    const auto& table = param_table();
    int64_t nclas = 6;  // for the nearest names only
    // value_exact: only an integer; the library's own conversion of a real
    // casts it unchecked, past the range of an integer too.
    if (auto v = doc_["parasites"]["Nclas"].value_exact<int64_t>())
      nclas = *v;
    else if (base_)
      for (const auto& e : base_->entries)
        if (e.name == "Nclas") nclas = static_cast<int64_t>(e.value);
    std::vector<std::string> all;
    all.reserve(table.size());
    for (const auto& p : table) all.push_back(param_name(p, nclas));
    // The row a name belongs to in whatever section, or null; it turns a bare "unknown" into a
    // hint about the right section.
    auto home = [&](const std::string& key) -> const ParamInfo* {
      for (const auto& p : table)
        if (names_row(key, p)) return &p;
      return nullptr;
    };
    // "base" is in the list so that a misspelling of it can be answered with the right word.
    std::vector<std::string> sections{"base"};
    for (int g = 0; g < kParamGroups; ++g) sections.push_back(group_key(static_cast<ParamGroup>(g)));
    for (auto&& [k, v] : doc_) {
      const std::string key(k.str());
      if (key == "base") continue;
      const auto s = std::find(sections.begin(), sections.end(), key);
      if (s == sections.end()) {
        // A parameter written above the first section header lands here: Npas at the top of the
        // file is told to go in [time].
        if (const ParamInfo* p = home(key))
          refuse(k, key, "parameter " + key + " belongs in a section: [" + group_key(p->group) + "]");
        refuse(k, std::nullopt, "unknown key " + key + " (nearest: " + nearest_name(key, sections) + ")");
      }
      const toml::table* sec = v.as_table();
      if (!sec) refuse(k, std::nullopt, key + ": expected a section, [" + key + "], of parameters");
      for (auto&& [pk, pv] : *sec) {
        const std::string name(pk.str());
        const ParamInfo* p = nullptr;
        // Both the section and the name must fit. A known name under the wrong header leaves p
        // null and is reported as misplaced just below.
        for (const auto& q : table)
          if (group_key(q.group) == key && names_row(name, q)) p = &q;
        if (p) continue;
        if (const ParamInfo* elsewhere = home(name))
          refuse(pk, name,
                 "parameter " + name + " belongs in [" + group_key(elsewhere->group) + "], not [" + key + "]");
        const std::string near = nearest_name(name, all);
        // The nearest name may live in another section, and the message then says which.
        const ParamInfo* np = home(near);
        refuse(pk, name,
               "unknown parameter " + name + " in [" + key + "] (nearest: " + near +
                   (np && group_key(np->group) != key ? std::string(" in [") + group_key(np->group) + "]" : "") + ")");
      }
    }
  }

  // The text of a value as written, for a real read exactly as the 122-line
  // format reads it (rounded once, from the decimal text, to 4 bytes).
  std::string source_text(const toml::node& n) const {
    // Lines and columns count from 1 and the end column is one past the value. In "Npas = 600" the
    // value runs from column 8 to 11, so substr(7, 3) gives "600". A range that spans lines or
    // does not fit the stored line gives an empty text, and take then falls back on the parsed
    // value.
    const auto& r = n.source();
    if (r.begin.line != r.end.line || r.begin.line < 1 || r.begin.line > lines_.size() ||
        r.end.column <= r.begin.column)
      return "";
    const std::string& l = lines_[r.begin.line - 1];
    if (r.end.column - 1 > l.size()) return "";
    std::string t;
    for (char c : l.substr(r.begin.column - 1, r.end.column - r.begin.column))
      if (c != '_') t += c;
    return t;
  }

  // Stores one node in its slot or refuses it. An integer slot takes integers only, so 3.0 is
  // refused although it is whole; a real slot takes both kinds.
  void take(const toml::node& n, SourceValue& s) const {
    if (s.is_int) {
      if (auto i = n.as_integer()) {
        const int64_t v = i->get();
        // TOML integers have 8 bytes; the range is tested before the cast, which would otherwise
        // change the value silently.
        if (v < INT32_MIN || v > INT32_MAX)
          refuse_value(n, s, "integer out of the 4-byte range, found " + std::to_string(v));
        s.i = static_cast<int32_t>(v);
        return;
      }
      std::string found = kind_of(n);
      // The message quotes a real as the user wrote it, and falls back on the kind when the text
      // cannot be found.
      if (n.is_floating_point() && !source_text(n).empty()) found = source_text(n);
      refuse_value(n, s, "expected an integer, found " + found);
    }
    if (auto i = n.as_integer()) {
      // No range check is needed, as every 8-byte integer lies within the range of a float. Large
      // ones are rounded: 16777217 becomes 16777216.
      s.f = static_cast<float>(i->get());
      return;
    }
    if (auto d = n.as_floating_point()) {
      const std::string text = source_text(n);
      std::string why;
      if (!text.empty()) {
        if (parse_real_token(text, s.f, why)) return;
        refuse_value(n, s, why + ", found " + text);
      }
      // Used only when the written text could not be recovered. The finite test has to come first,
      // because a NaN compares false with kRealMax and would pass the range test.
      const double v = d->get();
      if (!std::isfinite(v)) refuse_value(n, s, "not a finite number");
      if (std::fabs(v) > kRealMax) refuse_value(n, s, "real number out of the 4-byte range");
      s.f = static_cast<float>(v);
      return;
    }
    refuse_value(n, s, "expected a number, found " + kind_of(n));
  }

  const toml::table& doc_;
  std::string file_;
  const ParamSet* base_;
  std::vector<std::string> lines_;
  std::set<const toml::node*> used_;
};

// Integers are printed through int64_t to come out as 600 and not 600.000000, which take would
// refuse for an integer slot when the file is read back.
std::string value_text(const ParamEntry& e) {
  return e.is_int ? std::to_string(static_cast<int64_t>(e.value)) : real_text(static_cast<float>(e.value));
}

// The document of a TOML text; InputError naming the line and column where
// it is not TOML, or the line where it goes too deep (toml_limits.h).
toml::table parse(const std::string& text, const std::string& file) {
  // Has to run before toml::parse, whose recursion follows the nesting of the text.
  check_toml_limits(text, file);
  try {
    return toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    const int line = static_cast<int>(e.source().begin.line);
    const std::string reason = "not valid TOML: " + std::string(e.description());
    // The message carries the column as well; the fields beside it hold only the file, the line
    // and the reason.
    throw InputError(file + ":" + std::to_string(line) + ":" + std::to_string(e.source().begin.column) + ": " + reason,
                     InputFields{.file = file, .line = line, .reason = reason});
  }
}

}  // namespace

std::optional<TomlBase> toml_base(const std::string& text, const std::string& file) {
  const toml::table doc = parse(text, file);
  const toml::node* b = doc.get("base");
  if (!b) return std::nullopt;
  const int line = static_cast<int>(b->source().begin.line);
  const auto* s = b->as_string();
  if (!s || s->get().empty())
    throw InputError(InputFields{.file = file, .line = line, .reason = "base: expected a file name in quotes"});
  // A file name ends at its first NUL for the system: refused, not cut short.
  if (s->get().find('\0') != std::string::npos)
    throw InputError(
        InputFields{.file = file, .line = line, .reason = "base: a file name cannot hold a NUL character (\\u0000)"});
  // A relative base is taken from the directory of the file that names it: "standard.par" in
  // runs/a.toml gives runs/standard.par. An absolute path, or a file given without a directory,
  // leaves the name as written.
  fs::path p(s->get());
  if (p.is_relative() && !fs::path(file).parent_path().empty()) p = fs::path(file).parent_path() / p;
  return TomlBase{p.string(), line};
}

ParamSet read_toml_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked,
                          const ParamSet* base) {
  // doc is declared before src and so outlives it, as the reader's references and node pointers
  // require. A base key in the text is not followed here; its values arrive only through the base
  // argument.
  const toml::table doc = parse(text, file);
  TomlReader src(doc, text, file, base);
  return read_values(src, file, ov, checked);
}

std::string write_toml(const ParamSet& ps) {
  const auto& table = param_table();
  std::string out =
      "# plasmosim parameters: every value with its description, [unit] and allowed range.\n"
      "# `plasmosim convert` turns this file into the 122-line format and back.\n";
  // TOML allows a table header only once, so the entries are gathered group by group whatever
  // their order in the set. No base key is written: the output stands on its own.
  for (int g = 0; g < kParamGroups; ++g) {
    std::string sec;
    for (const auto& e : ps.entries) {
      const ParamInfo& p = table[static_cast<size_t>(e.row)];
      if (static_cast<int>(p.group) != g) continue;
      sec += "\n# " + std::string(p.description);
      if (p.unit) sec += std::string(" [") + p.unit + "]";
      if (has_lo(p) || has_hi(p) || p.rule) sec += "; allowed: " + range_text(p);
      sec += "\n" + e.name + " = " + value_text(e) + "\n";
    }
    // A group without entries gets no header.
    if (sec.empty()) continue;
    const std::string key = group_key(static_cast<ParamGroup>(g)), title = group_title(static_cast<ParamGroup>(g));
    out += "\n[" + key + "]" + (title != key ? "  # " + title : std::string()) + "\n" + sec;
  }
  return out;
}

}  // namespace plasmosim
