/*
 * Builds test and benchmark runs by rewriting the text of a parameter file instead of patching
 * parsed parameters, so each value set by name passes through the same reader as a user's file. A
 * Scenario's file is loaded and edited in with_values, parsed and memory-checked in read, and then
 * set up by state or bare_state; advanced steps the result of state. The file is read again on
 * each call, so no parsed result is shared between them.
 */
#include "scenario/scenario.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/tables.h"
#include "params/llegir.h"
#include "params/memory.h"
#include "params/reader.h"
#include "params/table.h"

namespace plasmosim::scenario {

// An empty line in the middle is kept, so that index + 1 stays the line number of the format:
// "a\n\nb" gives three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

namespace {

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// "Fdil(2)" -> "Fdil2", as the reader's --set reads it.
std::string plain_name(const std::string& name) {
  // Braces are kept, since with_values recognises the table's own terms by them. The cast matters
  // because isspace is undefined for a negative char.
  std::string out;
  for (char c : name)
    if (c != '(' && c != ')' && !std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// A count of the file (Nclas, Nfase): the value given, else the file's own.
int64_t count_of(const std::vector<std::string>& lines, const std::map<std::string, std::string>& given,
                 const char* name) {
  std::string tok;
  if (auto it = given.find(name); it != given.end()) {
    tok = it->second;
  } else {
    // The table's line numbers count from 1, the vector from 0. The name must be one the table
    // knows, as the row is used unchecked.
    const int line = param_table()[static_cast<size_t>(find_param(name, 0, 0))].line;
    if (static_cast<size_t>(line) <= lines.size()) {
      const auto t = tokens(lines[static_cast<size_t>(line - 1)]);
      if (!t.empty()) tok = t.front();
    }
  }
  int32_t v = 0;
  std::string why;
  // A missing or malformed count becomes 0 without an error here; its text still goes into the
  // file for the reader to judge.
  return parse_int_token(tok, v, why) ? v : 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument(path + ": cannot open the parameter file");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string source_dir() { return PLASMOSIM_SOURCE_DIR; }
std::string source_path(const std::string& rel) { return source_dir() + "/" + rel; }

std::string with_values(const std::string& text, const Values& values) {
  auto lines = lines_of(text);
  std::map<std::string, std::string> given;
  // Two spellings of one name collapse here and the later in map order wins: "Fdil2" over
  // "Fdil(2)", as '(' sorts before '2'.
  for (const auto& [n, v] : values) given[plain_name(n)] = v;
  const int64_t nclas = count_of(lines, given, "Nclas");
  const int64_t nfase = count_of(lines, given, "Nfase");
  // The values of each line by their place on it, then written line by line.
  struct Value {
    std::string name, text;
  };
  std::map<int, std::map<int, Value>> by_line;
  const auto& table = param_table();
  // Names in the table's own terms first ("Cini{Nclas+1}"), so that a value
  // named for the file's counts ("Cini7") wins over them.
  std::vector<std::pair<std::string, std::string>> order;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [name, value] : given)
      if ((name.find('{') != std::string::npos) == (pass == 0)) order.emplace_back(name, value);
  for (const auto& [name, value] : order) {
    // Every phase and type the format holds may be named, past Nfase too.
    int row = find_param(name, nclas, 5);
    // A name that find_param does not resolve with these counts may still be a table pattern such
    // as "Cini{Nclas+1}".
    for (size_t r = 0; row < 0 && r < table.size(); ++r)
      if (param_pattern(table[r]) == name) row = static_cast<int>(r);
    if (row < 0) {
      std::vector<std::string> names;
      for (const auto& p : table)
        if (param_present(p, std::max<int64_t>(nfase, 0))) names.push_back(param_name(p, nclas));
      throw std::invalid_argument("no parameter " + name + " (nearest: " + nearest_name(name, names) + ")");
    }
    const ParamInfo& p = table[static_cast<size_t>(row)];
    by_line[p.line][p.pos] = {name, value};
  }
  for (const auto& [line, at] : by_line) {
    if (static_cast<size_t>(line) > lines.size())
      throw std::invalid_argument("the file has no line " + std::to_string(line) + " for " + at.begin()->second.name);
    auto t = tokens(lines[static_cast<size_t>(line - 1)]);
    // Places count from 1 and come in ascending order, so a line can grow by several values: with
    // two on it, places 3 and 4 are appended in turn, but place 4 alone is refused.
    for (const auto& [pos, value] : at) {
      if (static_cast<size_t>(pos) > t.size() + 1)
        throw std::invalid_argument("line " + std::to_string(line) + " holds " + std::to_string(t.size()) +
                                    " values: " + value.name + " needs the ones ahead of it set too");
      if (static_cast<size_t>(pos) == t.size() + 1)
        t.push_back(value.text);
      else
        t[static_cast<size_t>(pos - 1)] = value.text;
    }
    std::string l;
    for (const auto& tok : t) l += (l.empty() ? "" : " ") + tok;
    lines[static_cast<size_t>(line - 1)] = l;
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string text(const Scenario& sc) { return with_values(slurp(source_path(sc.file)), sc.values); }

ParamSet read(const Scenario& sc) {
  ParamSet ps = LLEGIR(text(sc), source_path(sc.file));
  check_memory(ps);
  return ps;
}

std::unique_ptr<State> state(const Scenario& sc, int32_t capacity, Observer* obs, int threads) {
  auto S = std::make_unique<State>();
  if (threads > 0) S->set_threads(threads);
  setup(*S, read(sc).p, obs, capacity);
  return S;
}

// Calls run_step directly, so neither Npas nor the output limit ends the loop, and the observer
// gets no on_end. A Stop passes through to the caller.
std::unique_ptr<State> advanced(const Scenario& sc, int32_t steps, Observer* obs, int threads) {
  auto S = state(sc, 0, obs, threads);
  for (int32_t s = 1; s <= steps; ++s) {
    if (run_step(*S, s) == StepOutcome::DiedOut)
      throw std::runtime_error((sc.name.empty() ? sc.file : sc.name) + ": the culture died out");
    if (obs) obs->on_step(*S, s);
  }
  return S;
}

// Keeps setup's order (parameters, allocation, lattice tables) but leaves out INICI,
// initial_medium and the observer calls.
std::unique_ptr<State> bare_state(const Scenario& sc, int32_t capacity) {
  auto S = std::make_unique<State>();
  static_cast<Params&>(*S) = read(sc).p;
  S->allocate(capacity);
  DESCEL(*S);
  CPC(*S);
  ITERAC(*S);
  return S;
}

Scenario example(const std::string& file, Values values) { return {"examples/" + file, std::move(values), file}; }

Scenario standard() { return {"examples/standard.par", {}, "standard"}; }

Scenario large() { return {"bench/large.par", {}, "large"}; }

// The totals grow with the sites: ngrid 100 has 10000, giving "3e+10" and "1e+09". Cini7 and Cini8
// mean glucose and lactate only while the file's Nclas is 6.
Scenario scaled(int32_t ngrid, int32_t cells, int32_t steps) {
  // The large culture holds 3e6 units of glucose and 1e5 of lactate per site.
  const double sites = static_cast<double>(ngrid) * ngrid;
  char glu[32], lac[32];
  std::snprintf(glu, sizeof glu, "%.6g", 3.0e6 * sites);
  std::snprintf(lac, sizeof lac, "%.6g", 1.0e5 * sites);
  return {"bench/large.par",
          {{"Ngrid", std::to_string(ngrid)},
           {"Neri0", std::to_string(cells)},
           {"Cini7", glu},
           {"Cini8", lac},
           {"Npas", std::to_string(steps)}},
          "lattice " + std::to_string(ngrid) + ", " + std::to_string(cells) + " cells"};
}

}  // namespace plasmosim::scenario
