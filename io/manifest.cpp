#include "io/manifest.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "io/atomic_file.h"
#include "io/checkpoint.h"
#include "model/version.h"
#include "plasmosim_build_info.h"

namespace plasmosim {

const BuildInfo& build_info() {
  // Built on the first call and kept for the life of the program, so returned references stay
  // valid.
  static const BuildInfo b{kVersion, PLASMOSIM_BUILD_COMPILER, PLASMOSIM_BUILD_FLAGS, PLASMOSIM_BUILD_TYPE,
                           PLASMOSIM_BUILD_GIT_COMMIT};
  return b;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string manifest_json(const ManifestRun& m, const RunEnd* end, const std::string& end_time) {
  using Json = nlohmann::ordered_json;
  const BuildInfo& b = build_info();
  Json j;
  j["program"] = "plasmosim";
  j["version"] = b.version;
  j["build"] = {{"compiler", b.compiler},
                {"flags", b.flags},
                {"build_type", b.build_type},
                {"git_commit", b.git_commit.empty() ? Json() : Json(b.git_commit)}};
  j["command_line"] = m.command_line;
  j["parameter_file"] = m.param_file;
  j["seed"] = m.seed;
  j["overrides"] = Json::object();
  for (const auto& [name, value] : m.overrides) j["overrides"][name] = value;
  j["parameters"] = Json::object();
  // Without a parameter set, "parameters" stays an empty object and "derived" is left out.
  if (m.params) {
    // Integers in full, reals in the shortest text that reads back to the
    // same 4-byte real (as a number, which any reader reads back to it).
    for (const ParamEntry& e : m.params->entries) {
      // Going through text keeps a 4-byte 0.1 as 0.1; widening it directly would print
      // 0.10000000149011612.
      if (e.is_int)
        j["parameters"][e.name] = static_cast<int64_t>(e.value);
      else
        j["parameters"][e.name] = std::strtod(entry_value_text(e).c_str(), nullptr);
    }
    const Params& p = m.params->p;
    // Glucose and lactate follow the parasite classes: with Nclas 4 they are fields 5 and 6.
    j["derived"] = {
        {"Nsubs", p.Nsubs}, {"Maxage", p.Maxage[0]}, {"glucose_field", p.Nclas + 1}, {"lactate_field", p.Nclas + 2}};
  }
  j["csv"] = m.csv;
  j["resumed_from"] = m.resumed_from.empty() ? Json() : Json{{"checkpoint", m.resumed_from}, {"step", m.resumed_step}};
  j["start_time"] = m.start_time;
  j["end_time"] = end_time.empty() ? Json() : Json(end_time);
  j["end_reason"] = end ? Json(end_reason(end->kind)) : Json();
  j["end_step"] = end ? Json(end->step) : Json();
  j["end_message"] = end ? Json(describe(*end)) : Json();
  // Texts that are not valid UTF-8 (a file name, an argument) are kept with
  // the bad bytes replaced instead of failing the run.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The parameter set is held by pointer, so it must outlive the final write.
ManifestWriter::ManifestWriter(ManifestRun m) : m_(std::move(m)) {}

// A CSV written to a device or a FIFO (/dev/null) has no manifest: nothing
// is written beside a device.
void ManifestWriter::write_start() {
  if (!special_file(m_.csv)) write_file_atomic(path_for(m_.csv), manifest_json(m_, nullptr, ""));
}

void ManifestWriter::write_end(const RunEnd& e) {
  if (!special_file(m_.csv)) write_file_atomic(path_for(m_.csv), manifest_json(m_, &e, utc_now()));
}

void ManifestWriter::on_end(const State&, const RunEnd& e) { write_end(e); }

}  // namespace plasmosim
