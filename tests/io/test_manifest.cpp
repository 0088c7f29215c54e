// The run manifest written beside a CSV file.
#include "io/manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/folder.h"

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

// Nothing is written beside a device or a FIFO: a CSV sent to one has no
// manifest (there would be /dev/null.manifest.json).
class ManifestBeside : public testutil::FolderTest {};

TEST_F(ManifestBeside, ACsvThatIsADeviceOrAFifoHasNone) {
  const std::string fifo = dir + "fifo", dev = dir + "null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> csvs = {fifo};
  if (::geteuid() == 0 && ::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) csvs.push_back(dev);
  std::filesystem::create_symlink(fifo, dir + "link");
  csvs.push_back(dir + "link");
  for (const std::string& csv : csvs) {
    plasmosim::ManifestRun m;
    m.csv = csv;
    plasmosim::ManifestWriter w(m);
    w.write_start();
    w.write_end(plasmosim::RunEnd{});
    EXPECT_FALSE(std::filesystem::exists(plasmosim::ManifestWriter::path_for(csv))) << csv;
  }
  // Beside a file, there is one.
  plasmosim::ManifestRun m;
  m.csv = put("run.csv", "");
  plasmosim::ManifestWriter(m).write_start();
  EXPECT_TRUE(std::filesystem::exists(dir + "run.csv.manifest.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), static_cast<long>(csvs.size()) + 2);
}
