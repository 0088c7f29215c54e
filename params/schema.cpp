/*
 * Turns the parameter table into two texts: a JSON Schema for the TOML format and a Markdown
 * reference page. Both walk the groups in order and pick out the rows of each, so a change in the
 * table reaches both without edits to the loops. The schema takes its per-value part from bounds,
 * which in turn uses describe for the wording; the page builds its table rows directly.
 */
#include "params/schema.h"

#include <nlohmann/json.hpp>

#include "params/table.h"

namespace plasmosim {

namespace {

using json = nlohmann::ordered_json;

std::string describe(const ParamInfo& p) {
  std::string d = p.description;
  if (p.unit) {
    d += " [";
    d += p.unit;
    d += "]";
  }
  d += "; allowed: ";
  d += range_text(p);
  d += "; line ";
  d += std::to_string(p.line);
  d += " of the 122-line format";
  // The position is given where it helps to find the value: from the second value of a line on,
  // and also for the first when the row belongs to one of these indexed kinds.
  if (p.pos > 1 || p.index == ParamIndex::Glucose || p.index == ParamIndex::Type || p.index == ParamIndex::Phase)
    d += ", value ", d += std::to_string(p.pos);
  return d;
}

json bounds(const ParamInfo& p) {
  json s;
  s["type"] = p.type == ParamType::Int ? "integer" : "number";
  s["description"] = describe(p);
  if (p.unit) s["x-unit"] = p.unit;
  s["x-line"] = p.line;
  s["x-position"] = p.pos;
  // Integer limits are stored as integers so that the JSON shows 1 and not 1.0. Real limits pass
  // through float first, so they are the 4-byte numbers a value can take: 0.1 becomes about
  // 0.1000000015.
  if (p.type == ParamType::Int) {
    s["minimum"] = static_cast<int64_t>(p.lo);
    s["maximum"] = static_cast<int64_t>(p.hi);
  } else {
    s["minimum"] = static_cast<double>(static_cast<float>(p.lo));
    s["maximum"] = static_cast<double>(static_cast<float>(p.hi));
  }
  return s;
}

}  // namespace

std::string param_schema_json() {
  const auto& table = param_table();
  json root;
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  root["title"] = "plasmosim parameter file (TOML)";
  root["description"] =
      "The run parameters by section. A file that names a base file may leave out any value; otherwise every value "
      "is given, except those the counts Nclas and Nfase leave out and those the model does not use.";
  root["type"] = "object";
  json props;
  props["base"] = {
      {"type", "string"},
      {"description", "a parameter file (either format, relative to this one) giving the values left out"}};
  json required_sections = json::array();
  json then_props;
  for (int g = 0; g < kParamGroups; ++g) {
    const auto group = static_cast<ParamGroup>(g);
    json sec;
    sec["type"] = "object";
    sec["description"] = group_title(group);
    // Started as an empty object or array because a default json value is null, which would be
    // written as null for a group without plain names.
    json sp = json::object(), pattern = json::object(), required = json::array();
    for (const auto& p : table) {
      if (p.group != group) continue;
      if (p.index == ParamIndex::Glucose || p.index == ParamIndex::Lactate) {
        // Named by the field number, which follows Nclas.
        const std::string key = std::string("^") + p.base + "[0-9]+$";
        json b = bounds(p);
        // Glucose and lactate rows with the same base share one pattern, as the schema cannot know
        // Nclas. The second row to arrive joins both descriptions, taking the first from the table
        // row just before it, so the two must stay adjacent and in this order.
        if (pattern.contains(key)) {
          b["description"] = std::string(p.base) +
                             "{Nclas+1}: " + describe(table[static_cast<size_t>(&p - &table[0] - 1)]) + "; " +
                             std::string(p.base) + "{Nclas+2}: " + describe(p);
        }
        pattern[key] = b;
        continue;
      }
      sp[param_name(p, 0)] = bounds(p);
      // Names that depend on the counts are not required, since a schema cannot compare them with
      // Nclas or Nfase; the TOML reader checks them when it loads the file.
      if (!p.optional && p.index == ParamIndex::None) required.push_back(param_name(p, 0));
    }
    sec["properties"] = sp;
    if (!pattern.empty()) sec["patternProperties"] = pattern;
    sec["additionalProperties"] = false;
    props[group_key(group)] = sec;
    if (!required.empty()) {
      required_sections.push_back(group_key(group));
      then_props[group_key(group)] = {{"required", required}};
    }
  }
  root["properties"] = props;
  root["additionalProperties"] = false;
  // The required lists apply only to a file without a base key. With base present the condition
  // fails and sections or values may be missing, while unknown keys are still refused by
  // additionalProperties.
  root["if"] = {{"not", {{"required", json::array({"base"})}}}};
  root["then"] = {{"required", required_sections}, {"properties", then_props}};
  return root.dump(2) + "\n";
}

std::string param_docs_markdown() {
  const auto& table = param_table();
  std::string md =
      "# Parameters\n\n"
      "<!-- Generated from the parameter table (params/table.cpp) by `plasmosim docs`; "
      "a test fails when this page is out of date. -->\n\n"
      "A parameter file comes in two formats holding the same values:\n\n"
      "- the 122-line format: label lines and value lines, each value at its line and position below;\n"
      "- TOML (a file whose name ends in `.toml`): each value under its name in its section, e.g.\n\n"
      "```toml\n"
      "base = \"standard.par\"   # optional: the values left out come from this file (either format)\n"
      "[time]\n"
      "Npas = 600\n"
      "```\n\n"
      "`plasmosim convert IN OUT` converts between them, `plasmosim check FILE` shows every value with its line, "
      "and `plasmosim schema` prints a JSON Schema of the TOML format for editors. "
      "The names are the ones `--set NAME=VALUE` and the `[vary]` table of a sweep file take.\n\n"
      "Names that follow the counts of the file: the diffusion coefficients and the initial amounts of glucose and "
      "lactate carry their field number, `Nclas`+1 and `Nclas`+2 (`Dif7`, `Dif8`, `Cini7`, `Cini8` with "
      "`Nclas` = 6); the file holds `Ifase01`..`Ifase0`*f* and `Pmort0`..`Pmort`*f* for `Nfase` = *f*.\n\n"
      "Integers are 4-byte integers; reals are 4-byte reals (a value is rounded once, from its decimal text). "
      "A value outside its allowed range is refused (exit status 2, naming the file, line and parameter); "
      "the model's own limits (`Nhalo` above 5, `Nrad2` or `Nrad` not below `Nhalo`, `Nfase` above 5) stop the run "
      "(exit status 1).\n";
  for (int g = 0; g < kParamGroups; ++g) {
    const auto group = static_cast<ParamGroup>(g);
    std::string title = group_title(group);
    // Capitalises the first letter by its distance from a, so t becomes T. This needs a group
    // title that is not empty and starts with a lower-case letter from a to z.
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    md += "\n## " + title + " `[" + group_key(group) + "]`\n\n";
    md += "| Name | Line.value | Type | Unit | Allowed | Description |\n|---|---|---|---|---|---|\n";
    for (const auto& p : table) {
      if (p.group != group) continue;
      std::string desc = p.description;
      if (p.optional) desc += " (may be left out of a TOML file)";
      md += "| `" + param_pattern(p) + "` | " + std::to_string(p.line) + "." + std::to_string(p.pos) + " | " +
            (p.type == ParamType::Int ? "integer" : "real") + " | " + (p.unit ? p.unit : "") + " | " + range_text(p) +
            " | " + desc + " |\n";
    }
  }
  return md;
}

}  // namespace plasmosim
