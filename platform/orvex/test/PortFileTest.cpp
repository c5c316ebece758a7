/*
 * Runs PortFile against a real temporary folder that each test gets for itself. Constructing one
 * writes the port and a newline to the path, and destroying it removes the file unless another
 * object has written there since. Counting the folder's entries shows whether a temporary file was
 * left behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "PortFile.h"

namespace {

namespace fs = std::filesystem;
using orvex::sim::PortFile;

// A fresh folder, removed with what it holds when the test ends.
class PortFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder = (fs::temp_directory_path() / "port-file-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    folder_ = folder;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t FilesInFolder() const {
    return std::distance(fs::directory_iterator(folder_), fs::directory_iterator());
  }

  fs::path folder_;
};

TEST_F(PortFileTest, HoldsThePortAndANewlineUntilItIsDestroyed) {
  const fs::path path = folder_ / "port";
  {
    // The unnamed stream closes at the end of the statement, so the old text is in the file before
    // PortFile writes. Being longer, it would show if it weren't fully replaced.
    std::ofstream(path) << "a stale port of an orvex-sim that crashed, much longer than a port";
    const PortFile file(path.string(), 40123);
    EXPECT_EQ(Read(path), "40123\n");
    EXPECT_EQ(FilesInFolder(), 1u) << "a temporary file was left beside it";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PortFileTest, LeavesAFileThatAnotherOrvexSimWroteSince) {
  const fs::path path = folder_ / "port";
  // The optional lets first be destroyed while second is still alive.
  std::optional<PortFile> first(std::in_place, path.string(), 1);
  const PortFile second(path.string(), 2);
  first.reset();
  EXPECT_EQ(Read(path), "2\n");
}

TEST_F(PortFileTest, AnEmptyPathWritesNothing) {
  { const PortFile file("", 7373); }
  EXPECT_EQ(FilesInFolder(), 0u);
}

TEST_F(PortFileTest, AFileThatCannotBeWrittenThrowsNamingItAndTheOption) {
  // One path lies in a folder that doesn't exist, the other is itself a folder.
  for (const fs::path& path : {folder_ / "missing" / "port", folder_}) {
    try {
      const PortFile file(path.string(), 7373);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("cannot write the port file " + path.string() + ": ")) << what;
      EXPECT_TRUE(what.ends_with("; choose another path with --port-file")) << what;
    }
  }
  EXPECT_EQ(FilesInFolder(), 0u) << "a temporary file was left";
}

}  // namespace
