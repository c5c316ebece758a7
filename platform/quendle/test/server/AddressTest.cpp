// HOST[:PORT] as orvex-sim's --listen and a Host header give it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quendle/Address.h"

namespace {

TEST(Address, ParseHostPortSplitsHostAndPortAndIsLiteralHostTellsWhichNeedNoDns) {
  const struct {
    std::string text;
    bool parses;
    std::string host;
    std::optional<uint16_t> port;
    bool literal;
  } cases[] = {
      {"127.0.0.1:7373", true, "127.0.0.1", 7373, true},
      {"0.0.0.0:0", true, "0.0.0.0", 0, true},
      {"[::1]:65535", true, "::1", 65535, true},
      {"[::1]", true, "::1", std::nullopt, true},
      {"LocalHost", true, "LocalHost", std::nullopt, true},
      {"localhost:80", true, "localhost", 80, true},
      {"example.test:80", true, "example.test", 80, false},
      {"127.1:80", true, "127.1", 80, false},          // not a literal inet_pton takes
      {"[127.0.0.1]:80", true, "127.0.0.1", 80, false},  // brackets hold IPv6 only
      {"::1", false, "", std::nullopt, false},       // IPv6 needs brackets
      {"127.0.0.1:", false, "", std::nullopt, false},
      {"127.0.0.1:65536", false, "", std::nullopt, false},
      {"127.0.0.1:-1", false, "", std::nullopt, false},
      {"127.0.0.1:80x", false, "", std::nullopt, false},
      {":80", false, "", std::nullopt, false},
      {"[::1", false, "", std::nullopt, false},
      {"[::1]x", false, "", std::nullopt, false},
      {"", false, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<quendle::HostPort> parsed = quendle::ParseHostPort(c.text);
    // A mismatch ends the whole test, so the rows after it aren't tried.
    ASSERT_EQ(parsed.has_value(), c.parses);
    // Rows that must not parse stop here; their host, port and literal columns are never compared.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(quendle::IsLiteralHost(*parsed), c.literal);
  }
}

}  // namespace
