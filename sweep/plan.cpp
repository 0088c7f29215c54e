/*
 * Turns the TOML text of a sweep file into a Plan, the numbered list of runs with their overrides,
 * seeds and ids, and refuses bad input with an InputError that points at a file and line.
 * parse_plan checks the top-level keys, then reads the base parameters once without overrides, so
 * that a later refusal can be laid to the varied values. The runs come either from design_runs,
 * row by row, or from the product of the [vary] lists with the seeds. Both ways read each
 * combination over the same base text and name a run by run_id, which also exposes repeated runs.
 * The range and TOML helpers produce value texts, not numbers, because overrides are handed to the
 * parameter reader as text.
 */
#include "sweep/plan.h"

#include <toml++/toml.h>
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "io/checkpoint.h"
#include "io/csv.h"
#include "model/errors.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "params/reader.h"
#include "params/toml_limits.h"
#include "sweep/design.h"

namespace plasmosim::sweep {

namespace {

namespace fs = std::filesystem;

// Relative tolerance of a range end and of a value's text, in steps.
constexpr double kRangeTolerance = 1e-9;

// Builds the "FILE:LINE: " start of a message. A node spread over several lines is reported at the
// line where it opens.
struct Where {
  std::string file;
  std::string at(int line) const { return file + ":" + std::to_string(line) + ": "; }
  std::string at(const toml::source_region& r) const { return at(static_cast<int>(r.begin.line)); }
};

// The reader's message for an override without its "--set NAME=VALUE: "
// prefix (the sweep file names the parameter and value itself).
std::string reason_of(const std::string& msg, const std::string& name, const std::string& value) {
  // The name and value must be the very texts given to read_params, or the prefix does not match.
  // The message then comes back whole, so nothing is lost but the parameter is named twice.
  const std::string prefix = "--set " + name + "=" + value + ": ";
  if (msg.rfind(prefix, 0) == 0) return msg.substr(prefix.size());
  return msg;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Text and numbers come out as "another kind of value", so a caller that wants them named tests
// for them before it asks here, as setup_of does.
std::string kind_of(const toml::node& v) {
  if (v.is_boolean()) return "true or false";
  if (v.is_array()) return "a list";
  if (v.is_table()) return "a table";
  if (v.is_date() || v.is_time() || v.is_date_time()) return "a date or time";
  return "another kind of value";
}

// The text a value of a list is handed over as.
std::string value_text(const toml::node& v, const Where& w, const std::string& name) {
  if (auto i = v.as_integer()) return std::to_string(i->get());
  if (auto f = v.as_floating_point()) {
    const double d = f->get();
    // TOML has the literals inf and nan, which parse as floating-point values and get as far as
    // this test.
    if (!std::isfinite(d))
      throw InputError(w.at(v.source()) + "parameter " + name + ": " + shortest(d) + " is not a finite number");
    return shortest(d);
  }
  // Quoted text goes on unchanged, digits and all; whether it is a valid value is left to the
  // parameter reader.
  if (auto s = v.as_string()) {
    if (s->get().empty()) throw InputError(w.at(v.source()) + "parameter " + name + ": empty value");
    return s->get();
  }
  throw InputError(w.at(v.source()) + "parameter " + name + ": expected a number (or a number in quotes), found " +
                   kind_of(v));
}

// from/to/step of a range table; the keys each one allows.
struct RangeSpec {
  const toml::node* from = nullptr;
  const toml::node* to = nullptr;
  const toml::node* step = nullptr;
};

// The pointers returned point into `t` and live no longer than it does. On return from and to are
// set, and step may be null only when step_required is false.
RangeSpec range_spec(const toml::table& t, const Where& w, const std::string& what, bool step_required) {
  RangeSpec r;
  for (auto&& [k, v] : t) {
    if (k == "from")
      r.from = &v;
    else if (k == "to")
      r.to = &v;
    else if (k == "step")
      r.step = &v;
    else
      throw InputError(w.at(k.source()) + what + ": unknown key " + quoted(std::string(k.str())) +
                       " in a range (expected from, to, step)");
  }
  if (!r.from || !r.to || (step_required && !r.step))
    throw InputError(w.at(t.source()) + what + ": a range needs from, to" + (step_required ? " and step" : "") +
                     ", e.g. { from = 0, to = 120, step = 60 }");
  for (const toml::node* n : {r.from, r.to, r.step})
    if (n && !n->is_number()) throw InputError(w.at(n->source()) + what + ": from, to and step of a range are numbers");
  return r;
}

std::vector<std::string> range_of(const toml::table& t, const Where& w, const std::string& name) {
  const RangeSpec r = range_spec(t, w, "parameter " + name, true);
  try {
    // One floating-point member is enough to send all three through the double overload. { from =
    // 0, to = 120, step = 60 } stays exact and gives "0", "60", "120".
    if (r.from->is_integer() && r.to->is_integer() && r.step->is_integer())
      return range_values(r.from->as_integer()->get(), r.to->as_integer()->get(), r.step->as_integer()->get());
    // An integer as the nearest double (the library's conversion gives
    // nothing for one past 2^53).
    auto real = [](const toml::node* n) {
      if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
      return n->as_floating_point()->get();
    };
    return range_values(real(r.from), real(r.to), real(r.step));
  } catch (const InputError& e) {
    // range_values knows neither the file nor the parameter, so its message gets both here.
    throw InputError(w.at(t.source()) + "parameter " + name + ": " + e.what());
  }
}

// TOML integers are signed 64-bit, so a seed written in the sweep file ends at 2^63-1; the seed
// column of a design table is read as unsigned and reaches 2^64-1.
uint64_t seed_of(const toml::node& v, const Where& w) {
  auto i = v.as_integer();
  if (!i || i->get() < 0) throw InputError(w.at(v.source()) + "seeds: a seed is a whole number from 0 up");
  return static_cast<uint64_t>(i->get());
}

std::vector<uint64_t> seeds_of(const toml::node& n, const Where& w) {
  std::vector<uint64_t> seeds;
  if (auto a = n.as_array()) {
    for (auto&& v : *a) seeds.push_back(seed_of(v, w));
  } else if (auto t = n.as_table()) {
    const RangeSpec r = range_spec(*t, w, "seeds", false);
    const uint64_t from = seed_of(*r.from, w), to = seed_of(*r.to, w);
    // The step may be left out for seeds, unlike for a parameter: { from = 0, to = 9 } is ten
    // seeds.
    const uint64_t step = r.step ? seed_of(*r.step, w) : 1;
    if (step == 0) throw InputError(w.at(r.step->source()) + "seeds: the step of a range must not be 0");
    if (to < from) throw InputError(w.at(t->source()) + "seeds: empty range (to is below from)");
    // Needs the two tests above it: a zero step would divide by zero, and to below from would
    // wrap. From 0 to 9 by 4 counts 9 / 4 + 1 = 3 seeds.
    if ((to - from) / step + 1 > kMaxRangeValues)
      throw InputError(w.at(t->source()) + "seeds: more than " + std::to_string(kMaxRangeValues) + " seeds");
    for (uint64_t s = from;; s += step) {
      seeds.push_back(s);
      // Compares the distance left before adding, so `s` can neither pass `to` nor wrap. With 0 to
      // 9 by 4 the loop stops at 8, since 9 - 8 is less than 4.
      if (to - s < step) break;
    }
  } else {
    throw InputError(w.at(n.source()) +
                     "seeds: expected a list of whole numbers, e.g. seeds = [0, 1, 2], or a range "
                     "{ from = 0, to = 9 }");
  }
  // Only a list can be empty here, as a range gives at least its from. A seed list with no entries
  // would leave the later divisions by the number of seeds with a zero.
  if (seeds.empty()) throw InputError(w.at(n.source()) + "seeds: the list is empty");
  std::set<uint64_t> seen;
  for (uint64_t s : seeds)
    if (!seen.insert(s).second)
      throw InputError(w.at(n.source()) + "seeds: seed " + std::to_string(s) + " is listed twice");
  return seeds;
}

// A relative name counts from the sweep file's folder, not from the working directory: "std.par"
// named in "a/s.toml" becomes "a/std.par". A sweep file given without a folder leaves the name as
// it is.
std::string path_beside(const std::string& sweep_file, const std::string& p) {
  const fs::path rel(p);
  if (rel.is_absolute()) return p;
  const fs::path dir = fs::path(sweep_file).parent_path();
  return dir.empty() ? p : (dir / rel).string();
}

const toml::node& require(const toml::table& top, const char* key, const Where& w, const std::string& example) {
  const toml::node* n = top.get(key);
  if (!n) throw InputError(w.at(1) + "missing " + key + ", e.g. " + example);
  return *n;
}

// TOML can write a NUL inside a string, while the C file functions end a name there, so the name
// opened would be shorter than the one written.
std::string string_of(const toml::node& n, const char* key, const Where& w) {
  auto s = n.as_string();
  if (!s || s->get().empty()) throw InputError(w.at(n.source()) + key + ": expected a file name in quotes");
  if (s->get().find('\0') != std::string::npos)
    throw InputError(w.at(n.source()) + key + ": a file name cannot hold a NUL character (\\u0000)");
  return s->get();
}

// The runs of a design table: each row with every seed, or once with the
// seed of its column `seed`.  Refusals name the table, its line and column.
void design_runs(Plan& plan, const toml::node& dn, const toml::node* seeds_node, const Where& w,
                 const std::string* design_text) {
  // Expects the plan's file, base, base_text and seeds to be set already. Fills in the design, the
  // varied columns, the runs and the number of combinations, and replaces the seeds when the table
  // has a column for them.
  plan.design = path_beside(plan.file, string_of(dn, "design", w));
  try {
    plan.design_text = design_text ? *design_text : read_param_text(plan.design);
  } catch (const InputError& e) {
    std::string m = e.what();
    const std::string from = "parameter file";
    // The search starts over after each replacement; it ends because the new words do not contain
    // the old ones.
    for (size_t p; (p = m.find(from)) != std::string::npos;) m.replace(p, from.size(), "design table");
    throw InputError(w.at(dn.source()) + "design: " + m);
  }
  const DesignTable t = parse_design(plan.design_text, plan.design);
  auto at = [&](int line) { return plan.design + ":" + std::to_string(line) + ": "; };
  auto col = [&](size_t c) { return "column " + std::to_string(c + 1) + " (" + t.columns[c] + ")"; };
  auto read_base = [&](const Overrides& ov) {
    ParamSet ps = read_params(plan.base_text, plan.base, ov);
    check_memory(ps);
    return ps;
  };

  // A value equal to the number of columns means that the table has no seed column; the tests
  // further down rely on this.
  size_t seed_col = t.columns.size();
  for (size_t c = 0; c < t.columns.size(); ++c)
    if (t.columns[c] == "seed") seed_col = c;
  if (seed_col < t.columns.size() && seeds_node)
    throw InputError(w.at(seeds_node->source()) + "seeds: the design table gives each run its seed (" + col(seed_col) +
                     " of " + plan.design + "); leave seeds out");

  // Each parameter column by the name the reader knows it, found with the
  // first row's value.
  std::vector<size_t> param_cols;
  std::map<std::string, size_t> names;  // -> column
  const DesignTable::Row& first = t.rows.front();
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (c == seed_col) continue;
    Varied v;
    // The columns have no line of their own in the sweep file, so all of them carry that of the
    // design key.
    v.line = static_cast<int>(dn.source().begin.line);
    try {
      // With a single override, the entry marked as overridden gives the name the reader uses,
      // which may differ from the column's heading.
      for (const auto& e : read_base({{t.columns[c], first.fields[c]}}).entries)
        if (e.overridden) v.name = e.name;
    } catch (const std::exception& e) {
      const std::string why = reason_of(e.what(), t.columns[c], first.fields[c]);
      // An unknown name is the heading's fault and is reported at the header line; other refusals
      // concern the value and name the first row.
      if (why.rfind("no parameter of that name", 0) == 0)
        throw InputError(at(t.header_line) + col(c) + ": " + why + " (or a column seed for the seeds)");
      throw InputError(at(first.line) + col(c) + " = " + first.fields[c] + ": " + why);
    }
    if (v.name.empty()) v.name = t.columns[c];
    // Keyed by the reader's name, so two headings for one parameter collide here even when they
    // are spelled differently.
    if (auto [it, fresh] = names.emplace(v.name, c); !fresh)
      throw InputError(at(t.header_line) + col(c) + ": the same parameter as column " + std::to_string(it->second + 1));
    param_cols.push_back(c);
    plan.vary.push_back(std::move(v));
  }

  const size_t per_row = seed_col < t.columns.size() ? 1 : plan.seeds.size();
  // Dividing the limit avoids a product that could overflow, and bounds the reserve below. With a
  // limit of 10 and 3 seeds, 10 / 3 = 3 rows pass, while a fourth would make 12 runs.
  if (t.rows.size() > kMaxRuns / per_row)
    throw InputError(at(t.header_line) + "the design makes more than " + std::to_string(kMaxRuns) + " runs");

  // Lets each varied column list its distinct value texts once, in the order in which the rows
  // first show them.
  std::vector<std::set<std::string>> seen_values(param_cols.size());
  std::map<std::string, size_t> run_ids, combos;  // run id -> run; resolved parameters -> combination
  std::set<uint64_t> seeds_seen;
  // The seeds so far come from the sweep file's default; the column's own seeds take their place,
  // each once.
  if (seed_col < t.columns.size()) plan.seeds.clear();
  plan.runs.reserve(t.rows.size() * per_row);
  for (const DesignTable::Row& row : t.rows) {
    Overrides ov;
    for (size_t q = 0; q < param_cols.size(); ++q) {
      const std::string& value = row.fields[param_cols[q]];
      // Entry q of the overrides, of param_cols and of plan.vary belong together; the search for
      // the refused value further down depends on it.
      ov.emplace_back(plan.vary[q].name, value);
      if (seen_values[q].insert(value).second) plan.vary[q].values.push_back(value);
    }
    std::vector<uint64_t> seeds = plan.seeds;
    if (seed_col < t.columns.size()) {
      const std::string& text = row.fields[seed_col];
      uint64_t s = 0;
      // from_chars skips no blanks and takes no sign for an unsigned type, so " 1", "+1" and "-1"
      // fail, as does a number past 64 bits. The pointer test refuses leftovers such as the x of
      // "12x".
      const auto r = std::from_chars(text.data(), text.data() + text.size(), s);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        throw InputError(at(row.line) + col(seed_col) + ": a seed is a whole number from 0 up, found \"" + text + "\"");
      seeds = {s};
      if (seeds_seen.insert(s).second) plan.seeds.push_back(s);
    }
    ParamSet ps;
    try {
      ps = read_base(ov);
    } catch (const std::exception& e) {
      // The column whose value the reader refuses alone, or else the
      // combination as a whole.
      for (size_t q = 0; q < param_cols.size(); ++q) {
        const size_t c = param_cols[q];
        // A failure here explains the refusal better than the whole row does. If each value passes
        // alone, the loop ends and the row is reported as a combination.
        try {
          read_base({ov[q]});
        } catch (const std::exception& alone) {
          throw InputError(at(row.line) + col(c) + " = " + row.fields[c] + ": " +
                           reason_of(alone.what(), ov[q].first, ov[q].second));
        }
      }
      std::string what;
      for (const auto& [n, v] : ov) what += (what.empty() ? "" : ", ") + n + " = " + v;
      throw InputError(at(row.line) + "the run with " + what + " cannot start: " + e.what());
    }
    // A fixed seed makes the id stand for the parameters alone, so rows that differ only in their
    // seed share a combination. Values 1, 1, 2 get numbers 0, 0, 1: a known id keeps its number, a
    // new one takes the current size.
    const auto [ci, fresh_combo] = combos.emplace(run_id(ps, 0), combos.size());
    for (uint64_t seed : seeds) {
      Run r;
      r.index = plan.runs.size();
      // The index was taken from the current size and a repeated row is skipped before the push,
      // so indexes stay equal to positions without gaps. There may thus be fewer runs than rows
      // times seeds.
      r.id = run_id(ps, seed);
      // A row that comes to a run already listed shares it.
      if (!run_ids.emplace(r.id, r.index).second) continue;
      r.overrides = ov;
      r.seed = seed;
      r.combination = ci->second;
      plan.runs.push_back(std::move(r));
    }
  }
  plan.combinations = combos.size();
}

// The setup lines of [slurm]: a list of texts, each written as one line of
// the script.
std::vector<std::string> setup_of(const toml::node& v, const Where& w, int line) {
  auto found = [](const toml::node& n) {
    if (n.is_string()) return std::string("text");
    return n.is_number() ? std::string("a number") : kind_of(n);
  };
  const toml::array* a = v.as_array();
  if (!a)
    throw InputError(w.at(line) +
                     "slurm: setup: expected a list of commands in quotes, each one line of the script, e.g. "
                     "setup = [\"module load netcdf\", \"source ~/venv/bin/activate\"], found " +
                     found(v) + (v.is_string() ? " (put it in [ ])" : ""));
  std::vector<std::string> lines;
  // Indexed rather than iterated so that a message can number the element, counting from 1. Empty
  // texts are kept and become empty lines.
  for (size_t k = 0; k < a->size(); ++k) {
    const toml::node& e = *a->get(k);
    const std::string which = w.at(e.source()) + "slurm: setup: element " + std::to_string(k + 1);
    const auto s = e.as_string();
    if (!s) throw InputError(which + ": expected a command in quotes, found " + found(e));
    const std::string& t = s->get();
    if (t.find('\0') != std::string::npos)
      throw InputError(which + ": holds a NUL character, which a line of a shell script cannot hold");
    if (t.find_first_of("\n\r") != std::string::npos)
      throw InputError(which +
                       ": holds a line break; each element is written as one line of the script: give each "
                       "command an element of its own");
    // Leading blanks are skipped, so an indented #SBATCH is caught too. Other comment lines pass.
    const size_t first = t.find_first_not_of(" \t");
    if (first != std::string::npos && t.compare(first, 7, "#SBATCH") == 0)
      throw InputError(which +
                       ": an #SBATCH line among the setup lines would be ignored (sbatch reads them only "
                       "above the first command); give the option as a key of [slurm], e.g. gres = \"gpu:1\"");
    lines.push_back(t);
  }
  return lines;
}

// The [slurm] table: known keys only, each a value that fits on one
// #SBATCH line, and the setup lines.
std::vector<SlurmSetting> slurm_of(const toml::node& n, const Where& w, std::vector<std::string>& setup) {
  const toml::table* t = n.as_table();
  if (!t) throw InputError(w.at(n.source()) + "slurm: expected a table, e.g. [slurm] then partition = \"short\"");
  // A toml::table is iterated in the order of its key names, so the entries are sorted by their
  // place in the source. The column decides between keys of an inline table on one line.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : *t) entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto &x = a.first->source().begin, &y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  std::vector<SlurmSetting> out;
  for (const auto& [k, v] : entries) {
    SlurmSetting s;
    s.key = std::string(k->str());
    s.line = static_cast<int>(k->source().begin.line);
    bool known = false;
    // The list has no length; the loop runs up to its closing nullptr.
    for (const char* const* p = kSlurmKeys; *p; ++p) known = known || s.key == *p;
    if (!known) {
      std::string list;
      for (const char* const* p = kSlurmKeys; *p; ++p) list += (list.empty() ? "" : ", ") + std::string(*p);
      throw InputError(w.at(s.line) + "slurm: unknown key " + quoted(std::string(s.key)) + " (known: " + list + ")");
    }
    // The setup lines leave through the `setup` argument and get no entry among the settings
    // returned.
    if (s.key == "setup") {
      setup = setup_of(*v, w, s.line);
      continue;
    }
    // These keys take whole numbers only. The others take either form, so mem = 4000 and mem =
    // "4000" both store "4000".
    const bool count = s.key == "tasks" || s.key == "cpus-per-task" || s.key == "array-max";
    if (auto i = v->as_integer()) {
      // Holds for a bare number under every key; a key that is not a count takes a smaller one in
      // quotes, e.g. nice = "-5".
      if (i->get() < 1) throw InputError(w.at(s.line) + "slurm: " + s.key + " must be 1 or more");
      s.value = std::to_string(i->get());
    } else if (auto str = v->as_string(); str && !count) {
      s.value = str->get();
      if (s.value.empty()) throw InputError(w.at(s.line) + "slurm: " + s.key + ": empty value");
      // The bytes are compared unsigned: as signed chars, those of UTF-8 letters would be negative
      // and pass for control characters. A line break in the value would end the #SBATCH line
      // early.
      for (unsigned char c : s.value)
        if (c < 0x20 || c == 0x7f)
          throw InputError(w.at(s.line) + "slurm: " + s.key +
                           ": the value must be one line without control characters");
    } else {
      throw InputError(w.at(s.line) + "slurm: " + s.key + ": expected " +
                       (count ? "a whole number, e.g. " + s.key + " = 4" : std::string("a value in quotes")) +
                       ", found " + (v->is_string() ? std::string("text") : kind_of(*v)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The order is that in which an unknown-key message lists them, and the closing nullptr must stay
// last. A key added here is accepted as text or as a number from 1 up, unless slurm_of treats it
// specially.
const char* const kSlurmKeys[] = {"tasks",       "partition", "time",      "cpus-per-task", "mem",         "array-max",
                                  "setup",       "account",   "qos",       "constraint",    "reservation", "gres",
                                  "mem-per-cpu", "job-name",  "mail-type", "mail-user",     "nodelist",    "exclude",
                                  "comment",     "licenses",  "clusters",  "nice",          "begin",       nullptr};

// Splits at the first slash and requires each side to be a number to its last character: "2/4"
// gives index 2 of 4, while "1/2/3" fails on "2/3".
Shard parse_shard(const std::string& text) {
  const std::string what = "--shard " + text + ": ";
  const size_t slash = text.find('/');
  auto number = [&](const std::string& t, size_t& v) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  Shard s;
  if (slash == std::string::npos || !number(text.substr(0, slash), s.index) || !number(text.substr(slash + 1), s.count))
    throw InputError(what + "expected I/N, the shard I (from 0) of N, e.g. --shard 0/4");
  // Must come before the test of the index, whose message computes N-1 and would wrap around for N
  // = 0.
  if (s.count < 1) throw InputError(what + "N must be 1 or more");
  if (s.index >= s.count) throw InputError(what + "I must be from 0 to N-1 (0 to " + std::to_string(s.count - 1) + ")");
  return s;
}

std::vector<std::string> range_values(int64_t from, int64_t to, int64_t step) {
  if (step == 0) throw InputError("the step of a range must not be 0");
  // The distance between two 64-bit integers can need 65 bits, so the arithmetic is done in 128.
  const __int128 span = static_cast<__int128>(to) - from;
  // A span of zero is allowed with a step of either sign and gives the one value from.
  if ((span != 0 && (span > 0) != (step > 0)))
    throw InputError("empty range: from " + std::to_string(from) + " to " + std::to_string(to) + " by " +
                     std::to_string(step) + " gives no value");
  // Span and step now agree in sign, so the division rounds down the number of whole steps. From 0
  // to 100 by 60 gives 100 / 60 + 1 = 2 values, 0 and 60; `to` is a bound and need not be met.
  const __int128 count = span / step + 1;
  if (count > static_cast<__int128>(kMaxRangeValues))
    throw InputError("the range gives more than " + std::to_string(kMaxRangeValues) + " values");
  std::vector<std::string> out;
  for (__int128 k = 0; k < count; ++k) out.push_back(std::to_string(static_cast<int64_t>(from + k * step)));
  return out;
}

std::vector<std::string> range_values(double from, double to, double step) {
  if (!std::isfinite(from) || !std::isfinite(to) || !std::isfinite(step))
    throw InputError("from, to and step of a range must be finite numbers");
  if (step == 0) throw InputError("the step of a range must not be 0");
  // The number of steps, not yet whole. From 0 to 0.3 by 0.1 the quotient falls just short of 3;
  // with the tolerance added, floor gives 3 and the range keeps its fourth value.
  const double q = (to - from) / step;
  // Finite inputs can still overflow, by a huge distance or a tiny step.
  if (!std::isfinite(q)) throw InputError("the range gives too many values");
  if (q < -kRangeTolerance)
    throw InputError("empty range: from " + shortest(from) + " to " + shortest(to) + " by " + shortest(step) +
                     " gives no value");
  // Also keeps the quotient small enough for the conversion to int64_t below.
  if (q + kRangeTolerance >= static_cast<double>(kMaxRangeValues))
    throw InputError("the range gives more than " + std::to_string(kMaxRangeValues) + " values");
  // Each value from the start and its number, never by adding steps, so that
  // no rounding piles up; `to` belongs to the range when a value meets it
  // within the tolerance.
  const auto last = static_cast<int64_t>(std::floor(q + kRangeTolerance));
  // In units of the value: a billionth of a step, so a shortened text cannot be mistaken for a
  // neighbouring value.
  const double tol = kRangeTolerance * std::fabs(step);
  std::vector<std::string> out;
  for (int64_t k = 0; k <= last; ++k) {
    const double v = from + static_cast<double>(k) * step;
    // The fewest decimals that stay within the tolerance of v: 0.1*3 gives
    // "0.3", not "0.30000000000000004".
    std::string text;
    // Tries 0 decimals, then 1, and so on, and stops at the first text that reads back close
    // enough: for 0.3, "0" is too far off and "0.3" is taken.
    for (int d = 0; d <= 17 && text.empty(); ++d) {
      // Room for the largest double: a sign, 309 digits, the point, 17 decimals and the closing
      // NUL make 329 characters.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.*f", d, v);
      if (std::fabs(std::strtod(buf, nullptr) - v) <= tol) text = buf;
    }
    // Reached when 17 decimals are too coarse for the step, as with a value and step of 1e-20.
    if (text.empty()) text = shortest(v);
    // A rounding remainder just below zero prints as "-0" or the like; without its sign it reads
    // as plain zero.
    if (text[0] == '-' && std::strtod(text.c_str(), nullptr) == 0.0) text.erase(0, 1);
    out.push_back(text);
  }
  return out;
}

// Hashes the resolved parameters, not the texts of the overrides. The id names the run's files, so
// a change to the key or the mixing makes the finished runs of an existing folder look missing.
std::string run_id(const ParamSet& ps, uint64_t seed) {
  std::string key;
  for (const auto& [name, value] : run_identity(ps, seed).params) key += name + "=" + value + "\n";
  key += "seed=" + std::to_string(seed) + "\n";
  // FNV-1a, then mixed so that runs differing in one digit differ all over.
  uint64_t h = fnv1a64(key.data(), key.size());
  // Each shift-and-xor and each multiplication by an odd constant can be undone in 64 bits, so
  // this mixing adds no collisions to those of the hash.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  char buf[24];
  // Padded with zeros to 16 hex digits, so that ids have one length.
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

// One argument per element and no quoting: whoever joins them into a shell line must quote them.
std::vector<std::string> single_run_command(const Plan& plan, const Run& run, const std::string& csv) {
  std::vector<std::string> c{"plasmosim", "--headless"};
  for (const auto& [name, value] : run.overrides) {
    c.push_back("--set");
    c.push_back(name + "=" + value);
  }
  c.insert(c.end(), {"--seed", std::to_string(run.seed), "--csv", csv, plan.base});
  return c;
}

Plan read_plan(const std::string& path) {
  std::string text;
  try {
    // Only the reading is wrapped. Errors of parse_plan already carry their place and pass through
    // untouched.
    text = read_param_text(path);
  } catch (const InputError& e) {
    // The reader's messages speak of a parameter file.
    std::string m = e.what();
    const std::string from = "parameter file";
    for (size_t p; (p = m.find(from)) != std::string::npos;) m.replace(p, from.size(), "sweep file");
    throw InputError(m);
  }
  return parse_plan(text, path);
}

// A non-null base_text or design_text is used instead of reading that file; its path is still
// required in the sweep file and kept in the plan.
Plan parse_plan(const std::string& toml_text, const std::string& path, const std::string* base_text,
                const std::string* design_text) {
  const Where w{path};
  toml::table top;
  check_toml_limits(toml_text, path);
  try {
    top = toml::parse(toml_text, path);
  } catch (const toml::parse_error& e) {
    throw InputError(path + ":" + std::to_string(e.source().begin.line) +
                     ": not a valid sweep file: " + std::string(e.description()));
  }
  // Unknown keys are refused, not ignored; otherwise a slip such as `seed` for `seeds` would
  // quietly run the default seed.
  for (auto&& [k, v] : top)
    if (k != "base" && k != "output" && k != "seeds" && k != "vary" && k != "design" && k != "slurm" && k != "netcdf")
      throw InputError(w.at(k.source()) + "unknown key " + quoted(std::string(k.str())) +
                       " (a sweep file holds base, output, seeds, design, netcdf, [vary] and [slurm])");

  Plan plan;
  plan.file = path;
  plan.source = toml_text;
  const toml::node& base_node = require(top, "base", w, "base = \"standard.par\"");
  plan.base = path_beside(path, string_of(base_node, "base", w));
  plan.output = path_beside(path, string_of(require(top, "output", w, "output = \"sweep-out\""), "output", w));
  // Without the key the sweep has the single seed 0, so the list is never empty and can serve as a
  // divisor below.
  plan.seeds = top.get("seeds") ? seeds_of(*top.get("seeds"), w) : std::vector<uint64_t>{0};
  if (const toml::node* sn = top.get("slurm")) plan.slurm = slurm_of(*sn, w, plan.slurm_setup);
  if (const toml::node* nn = top.get("netcdf")) {
    const auto b = nn->as_boolean();
    if (!b) throw InputError(w.at(nn->source()) + "netcdf: expected true or false, found " + kind_of(*nn));
    plan.netcdf = b->get();
  }

  try {
    plan.base_text = base_text ? *base_text : read_param_text(plan.base);
  } catch (const InputError& e) {
    throw InputError(w.at(base_node.source()) + "base: " + e.what());
  }
  // Starts afresh from the text held in the plan at each call, so overrides do not carry over and
  // a base file edited meanwhile cannot give the runs different bases.
  auto read_base = [&](const Overrides& ov) {
    ParamSet ps = read_params(plan.base_text, plan.base, ov);
    check_memory(ps);
    return ps;
  };
  try {
    read_base({});
  } catch (const std::exception& e) {
    throw InputError(w.at(base_node.source()) + "base: the parameter file cannot be used: " + e.what());
  }

  if (const toml::node* dn = top.get("design")) {
    if (const toml::node* vn = top.get("vary"))
      throw InputError(w.at(vn->source()) +
                       "vary: a sweep takes its runs from a design table or from [vary], not both");
    // The seeds node is passed as well as plan.seeds, because only the node tells a written list
    // from the default when the table has a seed column.
    design_runs(plan, *dn, top.get("seeds"), w, design_text);
    return plan;
  }

  // The varied parameters in the order of the file.
  if (const toml::node* vn = top.get("vary")) {
    const toml::table* vt = vn->as_table();
    if (!vt) throw InputError(w.at(vn->source()) + "vary: expected a table, [vary], of NAME = [values]");
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [k, v] : *vt) entries.emplace_back(&k, &v);
    // Back to the order of the file, which matters here: it decides which parameter changes
    // fastest among the runs.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto &x = a.first->source().begin, &y = b.first->source().begin;
      return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    std::map<std::string, int> seen;  // name as the file knows it -> line
    for (const auto& [k, v] : entries) {
      const std::string written(k->str());
      Varied p;
      p.line = static_cast<int>(k->source().begin.line);
      if (const toml::array* a = v->as_array()) {
        if (a->empty()) throw InputError(w.at(p.line) + "parameter " + written + ": the list of values is empty");
        for (auto&& x : *a) p.values.push_back(value_text(x, w, written));
      } else if (const toml::table* t = v->as_table()) {
        p.values = range_of(*t, w, written);
      } else {
        // NAME = 5 counts as a list of one value.
        p.values.push_back(value_text(*v, w, written));
      }
      // Each value alone over the base file: an unknown name or a value the
      // reader refuses is reported here, with its line.
      for (const std::string& value : p.values) {
        try {
          const ParamSet ps = read_base({{written, value}});
          // The first accepted value is enough to learn the reader's name; the other values are
          // still read for their errors.
          if (p.name.empty())
            for (const auto& e : ps.entries)
              if (e.overridden) p.name = e.name;
        } catch (const std::exception& e) {
          throw InputError(w.at(p.line) + "parameter " + written + " = " + value + ": " +
                           reason_of(e.what(), written, value));
        }
      }
      if (p.name.empty()) p.name = written;
      if (auto [it, fresh] = seen.emplace(p.name, p.line); !fresh)
        throw InputError(w.at(p.line) + "parameter " + written + " is varied twice (also on line " +
                         std::to_string(it->second) + ")");
      std::set<std::string> distinct;
      // Compares texts only. Different spellings of one number, such as "1" and "1.0" in quotes,
      // are left to the check of the run ids.
      for (const std::string& value : p.values)
        if (!distinct.insert(value).second)
          throw InputError(w.at(p.line) + "parameter " + written + ": value " + value + " is listed twice");
      plan.vary.push_back(std::move(p));
    }
  }

  size_t total = plan.seeds.size();
  for (const Varied& p : plan.vary) {
    // Tested before multiplying, so the product cannot overflow; the value lists are not empty at
    // this point.
    if (total > kMaxRuns / p.values.size())
      throw InputError(w.at(1) + "the sweep makes more than " + std::to_string(kMaxRuns) + " runs");
    total *= p.values.size();
  }
  // Needed when nothing is varied: the loop above does not run then, and the seeds alone can pass
  // the limit.
  if (total > kMaxRuns) throw InputError(w.at(1) + "the sweep makes more than " + std::to_string(kMaxRuns) + " runs");

  // The Cartesian product, last parameter fastest, then the seeds.  Every
  // combination is read over the base file: values that are fine alone may
  // not be together (a radius against the halo).
  std::vector<size_t> pick(plan.vary.size(), 0);
  std::map<std::string, size_t> ids;
  plan.runs.reserve(total);
  // The division is exact, since total started as the number of seeds. With nothing varied it
  // gives one pass with no overrides: the base file with each seed.
  for (size_t combo = 0; combo < total / plan.seeds.size(); ++combo) {
    Overrides ov;
    for (size_t q = 0; q < plan.vary.size(); ++q) ov.emplace_back(plan.vary[q].name, plan.vary[q].values[pick[q]]);
    ParamSet ps;
    try {
      ps = read_base(ov);
    } catch (const std::exception& e) {
      std::string what;
      for (const auto& [n, v] : ov) what += (what.empty() ? "" : ", ") + n + " = " + v;
      throw InputError(w.at(plan.vary.empty() ? 1 : plan.vary[0].line) + "the run with " + what +
                       " cannot start: " + e.what());
    }
    for (uint64_t seed : plan.seeds) {
      Run r;
      r.index = plan.runs.size();
      r.id = run_id(ps, seed);
      r.overrides = ov;
      r.seed = seed;
      r.combination = combo;
      // Here a repeated run is an error, whereas design_runs lets rows share one. The message
      // counts runs from 1, the index from 0.
      if (auto [it, fresh] = ids.emplace(r.id, r.index); !fresh) {
        std::string what;
        for (const auto& [n, v] : ov) what += n + " = " + v + ", ";
        throw InputError(w.at(1) + "the run with " + what + "seed " + std::to_string(seed) +
                         " is the same run as run " + std::to_string(it->second + 1) +
                         " (values that read as the same number); list each value once");
      }
      plan.runs.push_back(std::move(r));
    }
    // Steps `pick` like an odometer: the last digit goes up, and a digit past its end returns to 0
    // and carries to the left. Lists of 2 and 3 values give 00, 01, 02, 10, 11, 12. The final wrap
    // to 00 is harmless, as the outer loop counts the combinations.
    for (size_t q = plan.vary.size(); q-- > 0;) {
      if (++pick[q] < plan.vary[q].values.size()) break;
      pick[q] = 0;
    }
  }
  plan.combinations = total / plan.seeds.size();
  return plan;
}

}  // namespace plasmosim::sweep
