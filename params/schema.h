// What the parameter table says, for editors and readers: a JSON Schema of
// the TOML format and the Markdown page docs/parameters.md.
#pragma once
#include <string>

namespace plasmosim {

// A JSON Schema (draft 2020-12) of a TOML parameter file: sections, names,
// types, ranges, units and descriptions.
std::string param_schema_json();

// docs/parameters.md.
std::string param_docs_markdown();

}  // namespace plasmosim
