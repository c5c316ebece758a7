// qx's command line without a server: usage errors before any connection, --version and --help.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunQx.h"

namespace qxcli::testing {
namespace {

// Exit code 2 separates a usage error from a failed connection, which exits 1. The cases cover
// arity, option values and value parsing: "fifty" has to fail as a double, and port 99999 as out
// of range, while still reading the command line.
TEST(QxCommandLine, UsageErrorsExitTwoBeforeConnecting) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"get"},
      {"set", "/a"},
      {"set", "/a", "x", "extra"},
      {"set", "--type", "boolean", "/a", "1"},
      {"set", "--type", "double", "/a", "fifty"},
      {"set", "--type", "integer", "/a", "1"},
      {"--timeout", "0", "list"},
      {"--timeout", "soon", "list"},
      {"--url", "http://127.0.0.1:7373/ws", "list"},
      {"--url", "ws://127.0.0.1:99999/ws", "list"},
  };
  for (const auto& args : cases) {
    // QX_URL names loopback port 1, where normally nothing listens. A run that got as far as
    // connecting would print "cannot connect" and trip the last check below.
    const QxResult r = RunQx(args, {{"QX_URL", "ws://127.0.0.1:1/unused"}});
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_TRUE(r.err.starts_with("qx: ")) << shown << r.err;
    EXPECT_FALSE(Contains(r.err, "cannot connect")) << shown << r.err;
  }
  const QxResult help = RunQx({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(Contains(help.out, "watch")) << help.out;

  // The extra "/a" and the usable URL must not change the outcome: the unknown command is what
  // gets reported.
  EXPECT_EQ(RunQx({"--url", "ws://127.0.0.1:1/ws", "frobnicate", "/a"}).err,
            "qx: unknown command \"frobnicate\"; the commands are list, get, set, watch, log; qx --help shows the usage\n");
  EXPECT_EQ(RunQx({}).err, "qx: name a command: list, get, set, watch, log; qx --help shows the usage\n");
  const QxResult badOption = RunQx({"list", "--bogus"});
  EXPECT_EQ(badOption.err, "qx: The following argument was not expected: --bogus; qx --help shows the usage\n");
}

TEST(QxCommandLine, VersionAndEachCommandsHelpWithTheOptionsThatApplyToIt) {
  // The first element spells out its type so that the braced list after it converts to the same
  // vector type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"watch", "--version"}}) {
    const QxResult version = RunQx(args);
    EXPECT_EQ(version.code, 0);
    // QX_VERSION is a string literal joined at compile time, so the whole output must match,
    // newline included.
    EXPECT_EQ(version.out, "qx " QX_VERSION "\n");
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"list", {"PREFIX", "--url", "--timeout", "--json"}},
      {"get", {"NAME", "--url", "--timeout", "--json"}},
      {"set", {"NAME", "VALUE", "--type", "--url", "--timeout"}},
      {"watch", {"PREFIX", "--url", "--timeout", "--json"}},
      {"log", {"--url", "--timeout", "--json"}},
  };
  for (const auto& [command, options] : commands) {
    SCOPED_TRACE(command);
    const QxResult help = RunQx({command, "--help"});
    EXPECT_EQ(help.code, 0);
    for (const std::string& option : options) EXPECT_TRUE(Contains(help.out, option)) << option << "\n" << help.out;
    // The loop above proves presence alone; this also proves absence, since set's help must not
    // offer --json.
    EXPECT_EQ(Contains(help.out, "--json"), command != "set") << help.out;
  }
}

}  // namespace
}  // namespace qxcli::testing
