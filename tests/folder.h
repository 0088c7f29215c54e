// A test fixture with a fresh folder of its own, removed after the test (the
// tests run side by side, several builds at once).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/util.h"

namespace testutil {

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "plasmosim_XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Writes `text` to the file `name` of the folder; returns its path.
  std::string put(const std::string& name, const std::string& text) const {
    std::ofstream(dir + name, std::ios::binary) << text;
    return dir + name;
  }
  std::string dir;  // ends with '/'
};

// A folder holding tiny.par: the small example cut to 30 steps.
class TinyFolderTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    put("tiny.par", par_with({{"Npas", "30"}}));
  }
};

}  // namespace testutil
