#include "params/param_files.h"

#include <optional>

#include "model/errors.h"
#include "params/llegir.h"
#include "params/reader.h"
#include "params/toml_params.h"

namespace plasmosim {

namespace {

// How many files may name each other as base, one over the other.
constexpr int kMaxBaseDepth = 8;

// `depth`: how many files named this one as base.
ParamSet read_kind(const std::string& text, const std::string& file, const Overrides& ov, bool checked, int depth) {
  if (!is_toml_name(file)) return read_par_params(text, file, ov, checked);
  std::optional<ParamSet> base;
  if (const std::optional<TomlBase> b = toml_base(text, file)) {
    auto refuse = [&](const std::string& reason) {
      return InputFields{.file = file, .line = b->line, .reason = "base: " + reason};
    };
    if (depth >= kMaxBaseDepth)
      throw InputError(
          refuse("more than " + std::to_string(kMaxBaseDepth) + " files named as base one over the other"));
    try {
      base = read_kind(read_param_text(b->path), b->path, {}, false, depth + 1);
    } catch (const InputError& e) {
      // A refusal of a line of the base file keeps its place there (the
      // value at fault); one of the base file as a whole is this line's.
      const InputFields f = refuse(e.what());
      throw InputError(input_message(f), e.fields().line ? e.fields() : f);
    }
  }
  return read_toml_params(text, file, ov, checked, base ? &*base : nullptr);
}

}  // namespace

bool is_toml_name(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".toml") == 0;
}

ParamSet read_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked) {
  return read_kind(text, file, ov, checked, 0);
}

ParamSet read_params_file(const std::string& path, const Overrides& ov, bool checked) {
  return read_params(read_param_text(path), path, ov, checked);
}

std::string write_params(const ParamSet& ps, const std::string& path) {
  return is_toml_name(path) ? write_toml(ps) : write_par(ps);
}

}  // namespace plasmosim
