/*
 * Checks the two string steps that take a list of extensions to the paths that are opened:
 * splitting at colons, which keeps order and repeats, then turning each name into a path. Each
 * test runs a table of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtensionLoader.h"

using orvex::sim::ResolveExtensionPath;
using orvex::sim::SplitExtensionList;

TEST(ExtensionLoader, SplitsTheEnvironmentListSkippingEmptyEntries) {
  const struct {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"", {}},
      {":", {}},
      {"libdsqx.so", {"libdsqx.so"}},
      {"/opt/a.so:b.so", {"/opt/a.so", "b.so"}},
      {"::a.so::b.so:", {"a.so", "b.so"}},
      {"a.so:a.so", {"a.so", "a.so"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitExtensionList(c.list), c.paths) << '"' << c.list << '"';
}

TEST(ExtensionLoader, NamesWithoutSlashAreFilesInTheCurrentFolder) {
  // One slash anywhere is enough for a name to come back unchanged.
  const struct {
    std::string given;
    std::string opened;
  } cases[] = {
      {"libdsqx.so", "./libdsqx.so"},
      {"./libdsqx.so", "./libdsqx.so"},
      {"lib/libdsqx.so", "lib/libdsqx.so"},
      {"/opt/x/libdsqx.so", "/opt/x/libdsqx.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveExtensionPath(c.given), c.opened);
}
