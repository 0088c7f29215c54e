// The parameter table and what is generated from it: the TOML format and
// its conversion to and from the 122-line format, its errors, the JSON
// Schema and docs/parameters.md.
#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "model/errors.h"
#include "params/param_files.h"
#include "params/schema.h"
#include "params/table.h"
#include "params/toml_limits.h"
#include "params/toml_params.h"
#include "tests/util.h"

using namespace plasmosim;
namespace fs = std::filesystem;

namespace {

// Every file the round trip is run over: the examples and the fuzz corpus.
std::vector<std::string> sample_files() {
  std::vector<std::string> files;
  // The examples are filtered by extension because TOML files live there too; the corpus loop
  // below takes each entry whatever it is called, including files meant to be refused.
  for (const auto& e : fs::directory_iterator(testutil::source_dir() + "/examples"))
    if (e.path().extension() == ".par") files.push_back(e.path().string());
  for (const auto& e : fs::directory_iterator(testutil::source_dir() + "/fuzz/corpus"))
    files.push_back(e.path().string());
  // Directory iteration order is unspecified, so sorting keeps the order of the runs and of their
  // failure messages the same everywhere.
  std::sort(files.begin(), files.end());
  return files;
}

// The values of a set exactly: name, kind and bits.
std::string values_of(const ParamSet& ps) {
  std::string s;
  for (const auto& e : ps.entries) {
    s += e.name + (e.is_int ? " i " : " r ");
    if (e.is_int) {
      // The cast drops the fraction digits std::to_string would print for a floating value, so an
      // integer parameter of 40 reads "i 40".
      s += std::to_string(static_cast<int64_t>(e.value));
    } else {
      // Reals are compared as the 4-byte value the model uses. Printing its bit pattern makes the
      // comparison exact: 1.0 becomes 1065353216, and -0.0 differs from 0.0, which == would call
      // equal.
      const float f = static_cast<float>(e.value);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      s += std::to_string(bits);
    }
    s += "\n";
  }
  return s;
}

// "ok", "refused" or "stopped", as a run would read the file.
std::string outcome(const std::string& text, const std::string& file) {
  try {
    // The values read are dropped; what counts is whether the read returns or which of the two
    // exceptions ends it. Any other exception leaves this function and fails the calling test.
    read_params(text, file);
    return "ok";
  } catch (const Stop&) {
    return "stopped";
  } catch (const InputError&) {
    return "refused";
  }
}

// The text that the error and schema tests edit. Their search strings, such as "Ngrid = 40",
// depend on the exact spelling write_toml gives, so a change in its layout shows up as a "no ..."
// failure from replaced().
std::string small_toml() { return write_toml(LLEGIR(testutil::par_with({}), "small.par")); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Just the first occurrence is changed. If there is none, the failure is recorded but the text
  // comes back unedited and the test carries on, so a later mismatch in the same case may be a
  // consequence of this one.
  const size_t at = text.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "no " << from;
  else
    text.replace(at, from.size(), to);
  return text;
}

std::string toml_error(const std::string& text, const std::string& file = "t.toml") {
  try {
    read_params(text, file, {}, true);
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

// A JSON Schema check of the keywords the parameter schema uses.
std::string schema_fault(const nlohmann::json& s, const nlohmann::json& v, const std::string& at) {
  // The result is the first fault found, prefixed with its place, for example "$.lattice.Ngrid:
  // above maximum"; an empty string means the value conforms. The recursive calls and the 'if' and
  // 'not' tests below rely on that convention.
  if (s.contains("type")) {
    const std::string t = s["type"];
    // A whole number passes as "number" as well as "integer", while 4.5 passes as "number" alone.
    // A type name outside these four counts as a fault, so a new one in the schema must be added
    // here.
    const bool ok = (t == "object" && v.is_object()) || (t == "string" && v.is_string()) ||
                    (t == "integer" && v.is_number_integer()) || (t == "number" && v.is_number());
    if (!ok) return at + ": not of type " + t;
  }
  // Both bounds are inclusive: a value equal to the minimum or maximum passes.
  if (s.contains("minimum") && v.is_number() && v.get<double>() < s["minimum"].get<double>())
    return at + ": below minimum";
  if (s.contains("maximum") && v.is_number() && v.get<double>() > s["maximum"].get<double>())
    return at + ": above maximum";
  // Strings, numbers and other non-objects are finished here; the keywords below are looked at for
  // objects alone.
  if (!v.is_object()) return "";
  if (s.contains("required"))
    for (const auto& r : s["required"])
      if (!v.contains(r.get<std::string>())) return at + ": missing " + r.get<std::string>();
  // A key is held against its entry in properties and also against each pattern it matches, so it
  // can have to satisfy several subschemas. It is unknown only when none of them applied.
  for (const auto& [k, x] : v.items()) {
    bool matched = false;
    if (s.contains("properties") && s["properties"].contains(k)) {
      matched = true;
      if (auto f = schema_fault(s["properties"][k], x, at + "." + k); !f.empty()) return f;
    }
    if (s.contains("patternProperties"))
      for (const auto& [p, ps] : s["patternProperties"].items())
        if (std::regex_search(k, std::regex(p))) {
          matched = true;
          if (auto f = schema_fault(ps, x, at + "." + k); !f.empty()) return f;
        }
    // Without the keyword, extra keys are allowed, which is the JSON Schema default; a subschema
    // refuses them only by saying false.
    if (!matched && s.value("additionalProperties", true) == false) return at + ": unknown key " + k;
  }
  // An 'if' that does not match is no fault in itself: its message is thrown away and the check
  // goes on.
  if (s.contains("if") && schema_fault(s["if"], v, at).empty() && s.contains("then"))
    return schema_fault(s["then"], v, at);
  if (s.contains("not") && schema_fault(s["not"], v, at).empty()) return at + ": matches a 'not'";
  return "";
}

nlohmann::json json_of_toml(const std::string& text) {
  // toml++ writes the parsed document as JSON text, which is parsed again so that schema_fault
  // sees the types the TOML spelling gave: 4.5 stays a real and 40 an integer.
  std::stringstream ss;
  ss << toml::json_formatter{toml::parse(text)};
  return nlohmann::json::parse(ss.str());
}

}  // namespace

TEST(ParamFiles, EverySampleConvertsToTomlAndBackToTheSameValues) {
  int converted = 0;
  for (const std::string& path : sample_files()) {
    const std::string text = testutil::slurp(path);
    ParamSet raw;
    try {
      raw = read_params(text, path, {}, false);
    } catch (const InputError& e) {
      // Only files cut short or holding values of the wrong form.
      const std::string name = fs::path(path).filename().string();
      EXPECT_TRUE(name.rfind("cut-after-", 0) == 0 || name.rfind("wrong-", 0) == 0) << path << ": " << e.what();
      continue;
    }
    const std::string toml = write_toml(raw);
    const ParamSet back = read_params(toml, "x.toml", {}, false);
    const std::string par = write_par(back);
    EXPECT_EQ(values_of(back), values_of(raw)) << path;
    EXPECT_EQ(values_of(read_params(par, "x.par", {}, false)), values_of(raw)) << path;
    // A run reads the same from all three: accepted with the same run
    // parameters, or refused / stopped alike.
    const std::string how = outcome(text, path);
    EXPECT_EQ(outcome(toml, "x.toml"), how) << path;
    EXPECT_EQ(outcome(par, "x.par"), how) << path;
    if (how == "ok") {
      const Params a = read_params(text, path).p, b = read_params(toml, "x.toml").p;
      EXPECT_TRUE(a.Dif == b.Dif && a.Cini == b.Cini && a.Idem == b.Idem && a.Frac == b.Frac && a.Nsubs == b.Nsubs &&
                  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): equal to the bit
                  std::memcmp(a.Pmov, b.Pmov, sizeof a.Pmov) == 0 &&
                  std::memcmp(a.Maxage, b.Maxage, sizeof a.Maxage) == 0)
          << path;
    }
    ++converted;
  }
  EXPECT_GT(converted, 40);
}

TEST(ParamFiles, RealsAreWrittenInTheirShortestForm) {
  // The list takes in the extremes of the 4-byte type: the largest finite value, the smallest
  // subnormal (1e-45f) and 16777217, which is already rounded to 16777216 when stored.
  for (float v : {0.1f, 1.0f, 1.2e11f, 4.8e9f, 2e-5f, -0.0f, 3.4028235e38f, 1e-45f, 16777217.0f, 0.3f})
    EXPECT_EQ(std::strtof(real_text(v).c_str(), nullptr), v) << real_text(v);
  EXPECT_EQ(real_text(0.1f), "0.1");
  // The ".0" matters: TOML reads a bare 1 as an integer, not as a real.
  EXPECT_EQ(real_text(1.0f), "1.0");
  EXPECT_EQ(real_text(1.2e11f), "1.2e+11");
}

TEST(ParamFiles, TomlErrorsNameTheFileLineAndKey) {
  const std::string t = small_toml();
  struct Case {
    std::string text, mentions;
  } cases[] = {
      {replaced(t, "[time]", "[time"), "not valid TOML"},
      {"a = 1\nb = = 2\n", "t.toml:2:5: not valid TOML"},
      {replaced(t, "Npas = 600", "Npass = 600"), "unknown parameter Npass in [time] (nearest: Npas)"},
      {replaced(t, "Ngrid = 40", "Ngird = 40"), "(nearest: Ngrid)"},
      {replaced(t, "[lattice]", "[latice]"), "unknown key latice (nearest: lattice)"},
      {replaced(t, "Npas = 600", "") + "\n[lattice]\nNpas = 600\n", ""},  // (a section given twice: TOML error)
      {"Npas = 600\n" + t, "t.toml:1: parameter Npas belongs in a section: [time]"},
      {replaced(t, "Npas = 600", "Npas = 600.0"), "parameter Npas: expected an integer, found 600.0"},
      // A real far past any integer where Nclas names the classes (the TOML
      // library's own conversion of it was undefined).
      {replaced(t, "Nclas = 6", "Nclas = -6.8e50"), "parameter Nclas: expected an integer"},
      {replaced(t, "Npas = 600", "Npas = \"600\""), "parameter Npas: expected an integer, found a string"},
      {replaced(t, "Pmov = 1.0", "Pmov = true"), "parameter Pmov: expected a number, found true or false"},
      {replaced(t, "Pmov = 1.0", "Pmov = inf"), "parameter Pmov: not a finite number"},
      {replaced(t, "Pmov = 1.0", "Pmov = 1e39"), "parameter Pmov: real number out of the 4-byte range"},
      {replaced(t, "Npas = 600", "Npas = 3_000_000_000"), "parameter Npas: integer out of the 4-byte range"},
      {replaced(t, "Ngrid = 40", "Ngrid = 50000"), "parameter Ngrid = 50000 is outside what the model can hold"},
      {replaced(t, "Nperm = 5", "Nperm = 0"), "parameter Nperm = 0 is outside"},
      {replaced(t, "Npas = 600", ""), "missing parameter Npas in [time]"},
      {replaced(t, "Pmort3 = ", "Pmort4 = 0.0\nPmort3 = "),
       "parameter Pmort4 is not part of a file with Nclas = 6 and "
       "Nfase = 3"},
      {replaced(t, "Dif7 = ", "Dif5 = "),
       "parameter Dif5 is not part of this file: with its Nclas and Nfase the value is Dif7"},
  };
  std::regex line_of("^t\\.toml:[0-9]+(:[0-9]+)?: ");
  for (const auto& c : cases) {
    const std::string why = toml_error(c.text);
    EXPECT_TRUE(std::regex_search(why, line_of)) << why;
    EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
  }
  // The line is the key's own.
  const std::string why = toml_error(replaced(t, "Ngrid = 40", "Ngrid = 50000"));
  int line = 0;
  for (const auto& l : testutil::lines_of(t)) {
    ++line;
    if (l == "Ngrid = 40") break;
  }
  EXPECT_EQ(why.rfind("t.toml:" + std::to_string(line) + ": ", 0), 0u) << why;
  // The model's own limits stop as they do in the 122-line format.
  EXPECT_THROW(read_params(replaced(t, "Nhalo = 3", "Nhalo = 6"), "t.toml", {}, true), Stop);
}

// The depth of a TOML text is checked before the TOML library descends into
// it: every kind of level refused one past the limit on the line that goes
// past it, and kept at the limit; strings, quoted keys and comments are not
// levels, however many dots and brackets they hold.
TEST(ParamFiles, TomlDeeperThanTheLimitIsRefusedBeforeParsing) {
  const int d = kMaxTomlDepth;
  const auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const std::string many = rep("[a.b{c=\\\"'#", 200);  // escaped for a basic string
  const std::string plain = rep("[a.b{c=\"#", 200);    // for a literal string or comment
  struct Case {
    std::string text;
    int line;  // the line refused; 0: accepted
  } cases[] = {
      {"a" + rep(".a", d - 1) + " = 1\n", 0},
      {"x = 1\na" + rep(".a", d) + " = 1\n", 2},
      {"[a" + rep(".a", d - 1) + "]\n", 0},
      {"[a" + rep(".a", d) + "]\n", 1},
      {"[[a" + rep(".a", d - 2) + "]]\n", 0},
      {"[[a" + rep(".a", d - 1) + "]]\n", 1},
      {"x = " + rep("[", d - 1) + rep("]", d - 1) + "\n", 0},
      {"x = " + rep("[", d) + rep("]", d) + "\n", 1},
      {"x = [\n1,\n" + rep("[", d) + rep("]", d) + "]\n", 3},
      {"x = " + rep("{a=", d - 1) + "1" + rep("}", d - 1) + "\n", 0},
      {"x = " + rep("{a=", d) + "1" + rep("}", d) + "\n", 1},
      // The levels add up: a header, a dotted key, an inline table, arrays.
      {"[a" + rep(".a", 9) + "]\nb" + rep(".b", 9) + " = {c" + rep(".c", 9) + " = " + rep("[", d - 31) +
           rep("]", d - 31) + "}\n",
       0},
      {"[a" + rep(".a", 9) + "]\nb" + rep(".b", 9) + " = {c" + rep(".c", 9) + " = " + rep("[", d - 29) +
           rep("]", d - 29) + "}\n",
       2},
      // A closed array or table gives its levels back.
      {"x = [" + rep("[[]],", 1000) + "]\ny = [" + rep("{a = {b = [1]}},", 1000) + "]\n", 0},
      {"s = \"" + many + "\"\nt = '" + plain + "'\n", 0},
      {"s = \"\"\"\n" + many + "\n\\\"\"\"\n" + plain + "\"\"\"\"\nt = '''" + plain + "\n'''''\n", 0},
      {"# " + plain + "\nx = 1 # " + plain + "\n[a] # " + plain + "\n", 0},
      {"\"" + rep("a.", 200) + "\".'" + rep("[.", 200) + "' = 1\n[\"" + rep(".", 200) + "\"]\n", 0},
      // The line counted through multi-line strings.
      {"s = \"\"\"\n\n\n\"\"\"\nx = " + rep("[", d + 1) + "\n", 5},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 60);
    try {
      check_toml_limits(c.text, "d.toml");
      EXPECT_EQ(c.line, 0) << label << ": accepted";
      if (c.line == 0) {
        EXPECT_NO_THROW(toml::parse(c.text)) << label;
      }
    } catch (const InputError& e) {
      EXPECT_EQ(e.fields().line, c.line) << label << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("d.toml:" + std::to_string(c.line) + ": nested more than 64", 0), 0u)
          << e.what();
    }
  }
  EXPECT_THROW(check_toml_limits(std::string(kMaxTomlBytes + 1, '#'), "big.toml"), InputError);
  // A parameter file whose comments hold brackets and dots reads to the same
  // values as without them.
  const std::string t = small_toml();
  const std::string noisy = "# " + plain + "\n" + replaced(t, "[time]", "[time] # " + plain + "\n# [[a.b.c]]");
  EXPECT_EQ(values_of(read_params(noisy, "t.toml", {}, true)), values_of(read_params(t, "t.toml", {}, true)));
}

TEST(ParamFiles, ABaseFileGivesTheValuesLeftOut) {
  testutil::PrivateDir dir("plasmosim-params-");
  std::ofstream(dir.path + "small.par") << testutil::par_with({});
  fs::create_directory(dir.path + "sub");
  const std::string top = dir.path + "sub/v.toml";
  std::ofstream(top) << "base = \"../small.par\"\n[time]\nNpas = 25\n[cycle]\nVfase = 0.2\n";
  const ParamSet ps = read_params_file(top);
  const ParamSet ref = LLEGIR(testutil::par_with({{"Npas", "25"}, {"Vfase", "0.2"}}), "small.par");
  EXPECT_EQ(values_of(ps), values_of(ref));
  // A base over a base, and an override over both.
  std::ofstream(dir.path + "sub/w.toml") << "base = \"v.toml\"\n[death]\nMaxage0 = 9000\n";
  EXPECT_EQ(read_params_file(dir.path + "sub/w.toml", {{"Npas", "7"}}).p.Npas, 7);
  EXPECT_EQ(read_params_file(dir.path + "sub/w.toml").p.Maxage0, 9000);
  EXPECT_EQ(read_params_file(dir.path + "sub/w.toml").p.Vfase, 0.2f);
  // A value of the base that the changes make refusable points into the base.
  std::ofstream(dir.path + "sub/x.toml") << "base = \"../small.par\"\n[lattice]\nNgrid = 2\n";
  try {
    read_params_file(dir.path + "sub/x.toml");
    FAIL();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("../small.par:16: parameter Nhalo = 3"), std::string::npos) << e.what();
  }
}

// A base that cannot be read: missing, a name with a NUL (which the system
// would cut short and read another file), files naming each other in a
// cycle (under any spelling of their names), a chain too long.
TEST(ParamFiles, RefusesABaseThatCannotBeRead) {
  testutil::PrivateDir dir("plasmosim-params-");
  const std::string d = dir.path;
  std::ofstream(d + "small.par") << testutil::par_with({});
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(d + name) << text; };
  put("self.toml", "base = \"./self.toml\"\n");
  put("a.toml", "base = \"b.toml\"\n");
  put("b.toml", "# over a\nbase = \"a.toml\"\n");
  put("c.toml", "base = \"a.toml\"\n");
  fs::create_directory(d + "sub");
  put("sub/x.toml", "base = \"../y.toml\"\n");
  put("y.toml", "base = \"z.toml\"\n");
  put("z.toml", "base = \"sub/../sub/x.toml\"\n");
  for (int k = 0; k < 9; ++k)
    put("deep" + std::to_string(k) + ".toml", "base = \"deep" + std::to_string(k + 1) + ".toml\"\n");
  put("deep9.toml", "base = \"small.par\"\n");
  struct Case {
    std::string file, text;  // text: the file's own when empty
    std::string message;
    int line;  // of the file the fields name, the message's last
  };
  const std::vector<Case> cases = {
      {"none.toml", "\n\nbase = \"nowhere.par\"\n", "none.toml:3: base: " + d + "nowhere.par: cannot open", 3},
      {"nul.toml", "\nbase = \"small.par\\u0000.toml\"\n",
       "nul.toml:2: base: a file name cannot hold a NUL character (\\u0000)", 2},
      {"self.toml", "", "self.toml:1: base: the file names itself as base", 1},
      {"a.toml", "",
       "b.toml:2: base: the files name each other as base in a cycle: " + d + "a.toml -> " + d + "b.toml -> " + d +
           "a.toml",
       2},
      // A cycle below the file read first names the files of the cycle only.
      {"c.toml", "", "in a cycle: " + d + "a.toml -> " + d + "b.toml -> " + d + "a.toml", 2},
      {"sub/x.toml", "",
       "in a cycle: " + d + "sub/x.toml -> " + d + "sub/../y.toml -> " + d + "sub/../z.toml -> " + d +
           "sub/../sub/../sub/x.toml",
       1},
      {"deep0.toml", "", "deep8.toml:1: base: more than 8 files named as base one over the other", 1},
  };
  for (const Case& c : cases) {
    const std::string file = d + c.file;
    try {
      read_params(c.text.empty() ? testutil::slurp(file) : c.text, file, {}, true);
      ADD_FAILURE() << c.file << ": accepted";
    } catch (const InputError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg << "\nwanted: " << c.message;
      EXPECT_EQ(msg.rfind(file + ":", 0), 0u) << "the file read first comes first: " << msg;
      EXPECT_EQ(e.fields().line, c.line) << msg;
    }
  }
}

TEST(ParamFiles, BothFormatsMakeTheSameRun) {
  testutil::PrivateDir dir("plasmosim-params-");
  const std::string b = testutil::binary();
  const std::string par = testutil::example("small.par"), toml = dir.path + "small.toml";
  auto r = testutil::run_cmd(b + " convert " + par + " " + toml);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& [file, csv] : {std::pair{par, "a.csv"}, std::pair{toml, "b.csv"}}) {
    // Npas=30 replaces the 600 steps of the example in both runs, which keeps them short while
    // still comparing real output. --set works the same on either format.
    r = testutil::run_cmd(b + " --headless --quiet --set Npas=30 --csv " + dir.path + csv + " " + file);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The two files must agree byte for byte, so a difference in the last digit of a single
  // parameter that reaches the output would show.
  EXPECT_EQ(testutil::slurp(dir.path + "a.csv"), testutil::slurp(dir.path + "b.csv"));
  // check takes TOML too, and both formats give the same values.
  r = testutil::run_cmd(b + " check " + toml);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Dif7"), std::string::npos) << r.out;
  // A TOML error: status 2, file and line.
  std::ofstream(dir.path + "bad.toml") << "[time]\nNpas = 1.5\n";
  r = testutil::run_cmd(b + " --headless " + dir.path + "bad.toml");
  EXPECT_EQ(r.status, 2);
  // This file also lacks nearly all the other parameters, yet the message expected is the one for
  // the wrong value that is there.
  EXPECT_NE(r.out.find("bad.toml:2: parameter Npas: expected an integer"), std::string::npos) << r.out;
  // convert: an unreadable input is status 2, an unwritable output 3.
  EXPECT_EQ(testutil::run_cmd(b + " convert " + dir.path + "none.par " + dir.path + "o.toml").status, 2);
  EXPECT_EQ(testutil::run_cmd(b + " convert " + par + " " + dir.path + "no/such/dir.toml").status, 3);
}

TEST(ParamFiles, SchemaValidatesEveryExampleAndRefusesOutOfRange) {
  const auto schema = nlohmann::json::parse(param_schema_json());
  for (const char* name : {"small.par", "standard.par", "subculture.par"}) {
    // Going through write_toml means the schema is held against what the writer produces, so the
    // two cannot drift apart unnoticed.
    const std::string toml = write_toml(read_params_file(testutil::example(name)));
    EXPECT_EQ(schema_fault(schema, json_of_toml(toml), "$"), "") << name;
  }
  // Parameter files in TOML among the examples (not the sweep files).
  for (const auto& e : fs::directory_iterator(testutil::source_dir() + "/examples")) {
    if (e.path().extension() != ".toml") continue;
    try {
      // The read serves as a filter: a TOML file that does not load as parameters is passed over,
      // and the ones that load must satisfy the schema.
      read_params_file(e.path().string());
    } catch (const std::exception&) {
      continue;
    }
    // The text is checked as it stands on disk, before any base is merged in.
    EXPECT_EQ(schema_fault(schema, json_of_toml(testutil::slurp(e.path().string())), "$"), "") << e.path();
  }
  const std::string t = small_toml();
  // Each edit breaks one rule of the schema: the upper bound, the integer type, the known names
  // and, last, the required keys.
  EXPECT_NE(schema_fault(schema, json_of_toml(replaced(t, "Ngrid = 40", "Ngrid = 50000")), "$"), "");
  EXPECT_NE(schema_fault(schema, json_of_toml(replaced(t, "Ngrid = 40", "Ngrid = 4.5")), "$"), "");
  EXPECT_NE(schema_fault(schema, json_of_toml(replaced(t, "Npas = 600", "Npass = 600")), "$"), "");
  EXPECT_NE(schema_fault(schema, json_of_toml(replaced(t, "Npas = 600", "")), "$"), "");
  // Here nearly everything is missing, which the line above shows is refused in a complete file;
  // naming a base makes it acceptable.
  EXPECT_EQ(schema_fault(schema, json_of_toml("base = \"small.par\"\n[time]\nNpas = 5\n"), "$"), "");
}

TEST(ParamFiles, DocsAreUpToDate) {
  // The comparison is exact, so a change to the parameter table that alters the generated text
  // needs the document regenerated along with it.
  EXPECT_EQ(testutil::slurp(testutil::source_dir() + "/docs/parameters.md"), param_docs_markdown())
      << "docs/parameters.md is out of date: build/plasmosim docs > docs/parameters.md";
}

// Each refusal carries its file, line and parameter as fields beside the
// message, whatever the message's words: a table of files of both formats,
// overrides, and a TOML file over a base file.
TEST(ParamFiles, RefusalsCarryTheirFileLineAndParameter) {
  testutil::PrivateDir dir("plasmosim-fields-");
  const std::string d = dir.path;
  std::ofstream(d + "small.par") << testutil::par_with({});
  std::ofstream(d + "bad.par") << testutil::par_with({{"Ngrid", "forty"}});
  std::ofstream(d + "bad-base.toml") << "\n\nbase = \"bad.par\"\n[time]\nNpas = 5\n";
  std::ofstream(d + "over-base.toml") << "base = \"bad-base.toml\"\n";
  const std::string par = testutil::par_with({});
  struct Case {
    std::string file, text;
    Overrides ov;
    std::optional<std::string> at_file;
    std::optional<int> line;
    std::optional<std::string> name, setting;
  };
  const std::vector<Case> cases = {
      {"v.par", testutil::par_with({{"Ngrid", "forty"}}), {}, "v.par", 12, "Ngrid", {}},
      {"v.par", testutil::par_with({{"Ngrid", "100000"}}), {}, "v.par", 12, "Ngrid", {}},
      {"v.par", testutil::lines_of(par)[0] + "\n", {}, "v.par", 2, {}, {}},  // ends before line 2
      {"v.par", par, {{"Npas", "six"}}, {}, {}, "Npas", "Npas=six"},
      {"v.par", par, {{"Nope", "1"}}, "v.par", {}, "Nope", "Nope=1"},
      {"v.toml", "[time]\nNpass = 3\n", {}, "v.toml", 2, "Npass", {}},
      {"v.toml", "base = \"" + d + "small.par\"\n[lattice]\n\nNgrid = \"forty\"\n", {}, "v.toml", 4, "Ngrid", {}},
      {"v.toml", "[time\nNpas = 3\n", {}, "v.toml", 1, {}, {}},
      {"v.toml", "base = \"" + d + "nowhere.par\"\n", {}, "v.toml", 1, {}, {}},
      // A value at fault in a base file is pointed at there, through two files.
      {d + "over-base.toml", testutil::slurp(d + "over-base.toml"), {}, d + "bad.par", 12, "Ngrid", {}},
  };
  for (const auto& c : cases) {
    try {
      read_params(c.text, c.file, c.ov);
      ADD_FAILURE() << "accepted: " << c.file << " " << c.text.substr(0, 40);
    } catch (const InputError& e) {
      const InputFields& f = e.fields();
      EXPECT_EQ(f.file, c.at_file) << e.what();
      EXPECT_EQ(f.line, c.line) << e.what();
      EXPECT_EQ(f.name, c.name) << e.what();
      EXPECT_EQ(f.setting, c.setting) << e.what();
      ASSERT_TRUE(f.reason) << e.what();
      // The message says what the fields do: the reason after the place.
      const std::string msg = e.what();
      EXPECT_EQ(msg.substr(msg.size() - f.reason->size()), *f.reason);
      if (f.setting) {
        EXPECT_EQ(msg.rfind("--set " + *f.setting + ": ", 0), 0u) << msg;
      }
    }
  }
}
