// The run manifest written beside a CSV file.
#include "io/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

TEST(Manifest, StringsAreEscapedAndAnUnfinishedRunHasNullEnd) {
  plasmosim::ManifestRun m;
  m.csv = "x\"y\\z\n\x01\xC3\xA9.csv";
  m.command_line = {"plasmosim", "bad \xFF byte"};
  m.start_time = "2026-01-01T00:00:00Z";
  const auto j = nlohmann::json::parse(plasmosim::manifest_json(m, nullptr, ""));
  EXPECT_EQ(j["csv"], m.csv);
  EXPECT_EQ(j["command_line"][1], "bad \xEF\xBF\xBD byte");  // replaced, not a failed run
  for (const char* key : {"end_time", "end_reason", "end_step", "end_message", "resumed_from"})
    EXPECT_TRUE(j[key].is_null()) << key;
}
