// The protocol's text, in memory: the update and snapshot messages are the bytes peers have always been
// sent (those of nlohmann's compact dump of the message object), and a peer's message is read as its
// parsed document says.
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../src/server/Protocol.h"

namespace quendletest {
namespace {

using ordered = nlohmann::ordered_json;
using quendle::EntryInfo;
using quendle::Value;

// The message as an object, dumped: what the text must equal byte for byte.
std::string Dumped(const char* kind, const std::vector<EntryInfo>& entries, bool more) {
  ordered list = ordered::array();
  for (const EntryInfo& info : entries) {
    if (!info.value || info.value->type() == QX_UNASSIGNED) continue;
    ordered value;
    if (info.value->type() == QX_BOOLEAN) {
      value = info.value->GetBoolean();
    } else if (info.value->type() == QX_STRING) {
      value = info.value->GetString();
    } else {
      const double d = info.value->GetDouble();
      value = std::isnan(d) ? ordered("NaN") : std::isinf(d) ? ordered(d > 0 ? "Infinity" : "-Infinity") : ordered(d);
    }
    list.push_back(ordered{{"name", info.name}, {"type", quendle::TypeName(info.value->type())}, {"value", value}});
  }
  ordered message{{"kind", kind}, {"entries", std::move(list)}};
  if (more) message["more"] = true;
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(MessageText, UpdateAndSnapshotAreTheBytesOfTheDumpedObject) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<EntryInfo>> cases = {
      {},
      {{0, "/bench/value", Value::MakeDouble(1000017)}},
      {{0, "/d/fraction", Value::MakeDouble(-2.5e-7)},
       {0, "/d/large", Value::MakeDouble(1.7976931348623157e308)},
       {0, "/d/negative zero", Value::MakeDouble(-0.0)},
       {0, "/d/nan", Value::MakeDouble(std::numeric_limits<double>::quiet_NaN())},
       {0, "/d/inf", Value::MakeDouble(inf)},
       {0, "/d/-inf", Value::MakeDouble(-inf)}},
      {{0, "/b/on", Value::MakeBoolean(true)}, {0, "/b/off", Value::MakeBoolean(false)}},
      {{0, "/s/\"quoted\" \\ name\t", Value::MakeString("line\nbreak \x01 \"q\" \xc3\xa9 \xe2\x82\xac")},
       {0, "/s/bad utf8 \xff", Value::MakeString("\xff\xfe")},
       {0, "/s/empty", Value::MakeString("")}},
      // Entries without a value are left out, wherever they stand.
      {{0, "/u/none", nullptr},
       {0, "/u/unassigned", std::make_shared<Value>()},
       {0, "/u/kept", Value::MakeDouble(3)},
       {0, "/u/none again", nullptr}},
  };
  for (const auto& entries : cases) {
    const std::string first = entries.empty() ? "(none)" : entries.front().name;
    EXPECT_EQ(quendle::detail::UpdateMessage(entries), Dumped("update", entries, false)) << first;
    EXPECT_EQ(quendle::detail::SnapshotMessage(entries, false), Dumped("snapshot", entries, false)) << first;
    EXPECT_EQ(quendle::detail::SnapshotMessage(entries, true), Dumped("snapshot", entries, true)) << first;
  }
}

// docs/protocol.md shows these forms to peers: a whole number keeps its ".0", others the shortest text.
TEST(MessageText, DoublesAreWrittenInTheDocumentedForm) {
  const std::pair<double, const char*> cases[] = {
      {50, "50.0"}, {-3, "-3.0"}, {0.1, "0.1"}, {1e300, "1e+300"}, {-0.0, "-0.0"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(quendle::detail::UpdateMessage({{0, "/d", Value::MakeDouble(value)}}),
              std::string(R"({"kind":"update","entries":[{"name":"/d","type":"double","value":)") + text + "}]}");
  }
}

TEST(MessageText, APeerMessageIsReadFromItsOwnMembersAndTheLastOfTwinsWins) {
  struct Case {
    const char* text;
    const char* name;   // the set's entry, or "" for a refusal
    double value;
    const char* error;  // part of the refusal, or "" for a set
  };
  const Case cases[] = {
      {R"({"kind":"set","name":"/a","value":1})", "/a", 1, ""},
      // Members of nested objects and arrays are not the message's own.
      {R"({"kind":"set","name":"/a","value":2,"x":{"kind":"ping","name":"/x","value":9}})", "/a", 2, ""},
      {R"({"x":[{"value":true}],"kind":"set","name":"/a","value":{"value":3}})", "", 0, "not object"},
      {R"({"x":{"kind":"set","name":"/a","value":1}})", "", 0, "no \"kind\""},
      // A member given twice: the last one counts, whatever the first was.
      {R"({"kind":"set","name":"/a","value":[1],"value":4})", "/a", 4, ""},
      {R"({"kind":"set","name":"/a","value":4,"value":null})", "", 0, "not null"},
      {R"({"kind":"ping","kind":"set","name":"/b","name":"/c","value":5})", "/c", 5, ""},
      {R"({"kind":"set","name":"/a","value":1,"id":2.5})", "", 0, "must be an integer, written in digits only (such as 7), not 2.5"},
      {R"({"kind":"set","name":"/a","value":1,"id":2.0})", "", 0, "must be an integer, written in digits only (such as 7), not 2.0"},
      {R"({"kind":"set","name":"/a","value":1,"id":1e2})", "", 0, "not 1e2"},
      {R"({"kind":"set","name":"/a","value":1,"id":"7"})", "", 0, "must be an integer, written in digits only (such as 7), not string"},
      {R"({"kind":"set","name":"/a","value":1e400})", "", 0, "not finite"},
      {R"({"kind":"set","name":"/a","value":1} {})", "", 0, "not valid JSON"},
      {R"([{"kind":"set","name":"/a","value":1}])", "", 0, "not array"},
  };
  for (const Case& c : cases) {
    const quendle::detail::PeerMessage message = quendle::detail::ParsePeerMessage(c.text, 255);
    if (*c.error) {
      EXPECT_NE(message.error.find(c.error), std::string::npos) << c.text << " gave: " << message.error;
      EXPECT_FALSE(message.value) << c.text;
      continue;
    }
    EXPECT_EQ(message.error, "") << c.text;
    EXPECT_EQ(message.name, c.name) << c.text;
    ASSERT_TRUE(message.value) << c.text;
    EXPECT_EQ(message.value->GetDouble(), c.value) << c.text;
  }
}

// UTF-8 as JSON readers take it: what passes here is what a peer's parser accepts in a name.
TEST(MessageText, UTF8IsCheckedAsJsonReadersCheckIt) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"/plain ascii?", true},
      {"/caf\xc3\xa9", true},                 // é
      {"/\xe2\x82\xac", true},                // €
      {"/\xf0\x9f\x98\x80", true},            // an emoji, four bytes
      {"/\xef\xbf\xbd", true},                // U+FFFD itself
      {"/\xff", false},                       // never a UTF-8 byte
      {"/\xc3", false},                       // cut short
      {"/\xc3(", false},                      // a continuation that is none
      {"/\xc0\xaf", false},                   // overlong '/'
      {"/\xe0\x80\xaf", false},               // overlong, three bytes
      {"/\xed\xa0\x80", false},               // a surrogate
      {"/\xf4\x90\x80\x80", false},           // past U+10FFFF
      {"/\x80", false},                       // a continuation alone
  };
  for (const auto& [text, utf8] : cases) {
    EXPECT_EQ(quendle::detail::IsUtf8(text), utf8) << testing::PrintToString(text);
    const bool parses = nlohmann::json::accept("\"" + text + "\"");
    EXPECT_EQ(parses, utf8) << "nlohmann disagrees on " << testing::PrintToString(text);
  }
  EXPECT_EQ(quendle::detail::PeerNameProblem("/ok", 255), "");
  EXPECT_EQ(quendle::detail::PeerNameProblem("/\xff", 255), "its name is not UTF-8");
  EXPECT_NE(quendle::detail::PeerNameProblem("/" + std::string(255, 'n'), 255), "");
}

}  // namespace
}  // namespace quendletest
