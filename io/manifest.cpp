#include "io/manifest.h"

#include <charconv>
#include <ctime>

#include "io/checkpoint.h"
#include "model/version.h"
#include "plasmosim_build_info.h"

namespace plasmosim {

const BuildInfo& build_info() {
  static const BuildInfo b{kVersion, PLASMOSIM_BUILD_COMPILER, PLASMOSIM_BUILD_FLAGS, PLASMOSIM_BUILD_TYPE,
                           PLASMOSIM_BUILD_GIT_COMMIT};
  return b;
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);  // UTF-8 passes through
        }
    }
  }
  return o + "\"";
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string end_reason(EndKind k) {
  switch (k) {
    case EndKind::Completed: return "completed";
    case EndKind::OutputLimit: return "output limit";
    case EndKind::DiedOut: return "died out";
    case EndKind::Stopped: return "stopped";
    case EndKind::Interrupted: return "interrupted";
  }
  return "unknown";
}

std::string manifest_json(const ManifestRun& m, const RunEnd* end, const std::string& end_time) {
  const BuildInfo& b = build_info();
  std::string j = "{\n";
  j += "  \"program\": \"plasmosim\",\n";
  j += "  \"version\": " + json_string(b.version) + ",\n";
  j += "  \"build\": {\"compiler\": " + json_string(b.compiler) + ", \"flags\": " + json_string(b.flags) +
       ", \"build_type\": " + json_string(b.build_type) + ", \"git_commit\": " +
       (b.git_commit.empty() ? std::string("null") : json_string(b.git_commit)) + "},\n";
  j += "  \"command_line\": [";
  for (size_t k = 0; k < m.command_line.size(); ++k) j += (k ? ", " : "") + json_string(m.command_line[k]);
  j += "],\n";
  j += "  \"parameter_file\": " + json_string(m.param_file) + ",\n";
  j += "  \"seed\": " + std::to_string(m.seed) + ",\n";
  j += "  \"overrides\": {";
  for (size_t k = 0; k < m.overrides.size(); ++k)
    j += (k ? ", " : "") + json_string(m.overrides[k].first) + ": " + json_string(m.overrides[k].second);
  j += "},\n";
  j += "  \"parameters\": {";
  if (m.params) {
    const auto& es = m.params->entries;
    for (size_t k = 0; k < es.size(); ++k)
      j += std::string(k ? "," : "") + "\n    " + json_string(es[k].name) + ": " + entry_value_text(es[k]);
    const Params& p = m.params->p;
    j += "\n  },\n";
    j += "  \"derived\": {\"Nsubs\": " + std::to_string(p.Nsubs) + ", \"Maxage\": " + std::to_string(p.Maxage[0]) +
         ", \"glucose_field\": " + std::to_string(p.Nclas + 1) + ", \"lactate_field\": " +
         std::to_string(p.Nclas + 2) + "},\n";
  } else {
    j += "},\n";
  }
  j += "  \"csv\": " + json_string(m.csv) + ",\n";
  j += "  \"resumed_from\": " +
       (m.resumed_from.empty() ? std::string("null")
                               : "{\"checkpoint\": " + json_string(m.resumed_from) +
                                     ", \"step\": " + std::to_string(m.resumed_step) + "}") +
       ",\n";
  j += "  \"start_time\": " + json_string(m.start_time) + ",\n";
  j += "  \"end_time\": " + (end_time.empty() ? std::string("null") : json_string(end_time)) + ",\n";
  if (end) {
    j += "  \"end_reason\": " + json_string(end_reason(end->kind)) + ",\n";
    j += "  \"end_step\": " + std::to_string(end->step) + ",\n";
    j += "  \"end_message\": " + json_string(describe(*end)) + "\n";
  } else {
    j += "  \"end_reason\": null,\n  \"end_step\": null,\n  \"end_message\": null\n";
  }
  return j + "}\n";
}

ManifestWriter::ManifestWriter(ManifestRun m) : m_(std::move(m)) {}

void ManifestWriter::write_start() { write_file_atomic(path_for(m_.csv), manifest_json(m_, nullptr, "")); }

void ManifestWriter::write_end(const RunEnd& e) { write_file_atomic(path_for(m_.csv), manifest_json(m_, &e, utc_now())); }

void ManifestWriter::on_end(const State&, const RunEnd& e) { write_end(e); }

}  // namespace plasmosim
