#include "params/param_files.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "model/errors.h"
#include "params/llegir.h"
#include "params/reader.h"
#include "params/toml_params.h"

namespace plasmosim {

namespace {

namespace fs = std::filesystem;

// How many files may name each other as base, one over the other.
constexpr int kMaxBaseDepth = 8;

// The file `path` names, for telling whether two names are one file.
std::string same_file_key(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : p.string();
}

// `chain`: the files that named this one as base, the first on top.
ParamSet read_kind(const std::string& text, const std::string& file, const Overrides& ov, bool checked,
                   std::vector<std::string>& chain) {
  if (!is_toml_name(file)) return read_par_params(text, file, ov, checked);
  std::optional<ParamSet> base;
  if (const std::optional<TomlBase> b = toml_base(text, file)) {
    auto refuse = [&](const std::string& reason) {
      return InputFields{.file = file, .line = b->line, .reason = "base: " + reason};
    };
    chain.push_back(file);
    const std::string key = same_file_key(b->path);
    for (size_t k = 0; k < chain.size(); ++k) {
      if (same_file_key(chain[k]) != key) continue;
      std::string cycle;
      for (size_t j = k; j < chain.size(); ++j) cycle += chain[j] + " -> ";
      throw InputError(refuse(k + 1 == chain.size()
                                  ? "the file names itself as base"
                                  : "the files name each other as base in a cycle: " + cycle + b->path));
    }
    if (chain.size() > static_cast<size_t>(kMaxBaseDepth))
      throw InputError(
          refuse("more than " + std::to_string(kMaxBaseDepth) + " files named as base one over the other"));
    try {
      base = read_kind(read_param_text(b->path), b->path, {}, false, chain);
    } catch (const InputError& e) {
      // A refusal of a line of the base file keeps its place there (the
      // value at fault); one of the base file as a whole is this line's.
      const InputFields f = refuse(e.what());
      throw InputError(input_message(f), e.fields().line ? e.fields() : f);
    }
    chain.pop_back();
  }
  return read_toml_params(text, file, ov, checked, base ? &*base : nullptr);
}

}  // namespace

// The comparison is case-sensitive: run.toml is TOML, run.TOML is read in the 122-line format.
bool is_toml_name(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".toml") == 0;
}

ParamSet read_params(const std::string& text, const std::string& file, const Overrides& ov, bool checked) {
  std::vector<std::string> chain;
  return read_kind(text, file, ov, checked, chain);
}

ParamSet read_params_file(const std::string& path, const Overrides& ov, bool checked) {
  return read_params(read_param_text(path), path, ov, checked);
}

std::string write_params(const ParamSet& ps, const std::string& path) {
  return is_toml_name(path) ? write_toml(ps) : write_par(ps);
}

}  // namespace plasmosim
