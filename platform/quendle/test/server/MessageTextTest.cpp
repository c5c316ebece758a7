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
#include "SaxEvents.h"
#include "quendle/Server.h"

namespace quendle::testing {
namespace {

using ordered = nlohmann::ordered_json;
using quendle::EntryInfo;
using quendle::Value;

// The message as an object, dumped: what the text must equal byte for byte.
std::string Dumped(const char* kind, const std::vector<EntryInfo>& entries, bool more) {
  ordered list = ordered::array();
  for (const EntryInfo& info : entries) {
    if (!info.value || info.value->type() == QX_UNASSIGNED) continue;
    const auto number = [](double d) {
      return std::isnan(d) ? ordered("NaN") : std::isinf(d) ? ordered(d > 0 ? "Infinity" : "-Infinity") : ordered(d);
    };
    ordered value;
    switch (info.value->type()) {
      case QX_BOOLEAN: value = info.value->GetBoolean(); break;
      case QX_STRING: value = info.value->GetString(); break;
      case QX_DOUBLE: value = number(info.value->GetDouble()); break;
      case QX_BOOLEAN_ARRAY: value = info.value->GetBooleanArray(); break;
      case QX_STRING_ARRAY: value = info.value->GetStringArray(); break;
      case QX_DOUBLE_ARRAY:
        value = ordered::array();
        for (const double d : info.value->GetDoubleArray()) value.push_back(number(d));
        break;
      default: break;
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
      {{0, "/a/booleans", Value::MakeBooleanArray({true, false})},
       {0, "/a/doubles", Value::MakeDoubleArray({0.5, -0.0, 1e300, std::numeric_limits<double>::quiet_NaN(), inf, -inf})},
       {0, "/a/strings", Value::MakeStringArray({"a \"b\"\n", "\xff", ""})},
       {0, "/a/empty", Value::MakeStringArray({})}},
      // A joystick's frame: whole numbers, the 17 digits of most fractions, the extremes of a double.
      {{0, "/sim/joysticks/0/axes", Value::MakeDoubleArray({50, -3, 0, -0.43700000000000006, 0.1 + 0.2, 1.0 / 3})},
       {0, "/a/extremes",
        Value::MakeDoubleArray({5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1e-7, 1e21, 123456789012})},
       {0, "/a/one boolean", Value::MakeBooleanArray({false})},
       {0, "/a/no booleans", Value::MakeBooleanArray({})},
       {0, "/a/no doubles", Value::MakeDoubleArray({})}},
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

// Code without settings at hand (the fuzzer, the overload by name length) reads as the server does.
TEST(MessageText, TheDefaultLimitsAreTheServersSettings) {
  const quendle::ServerSettings settings;
  constexpr quendle::detail::PeerMessageLimits defaults = quendle::detail::kDefaultPeerMessageLimits;
  EXPECT_EQ(defaults.maxNameBytes, settings.maxNameBytes);
  EXPECT_EQ(defaults.maxArrayElements, settings.maxArrayElements);
  EXPECT_EQ(defaults.maxValueBytes, settings.maxValueBytes);
}

// An array is one value of its elements' one type, within the limits of elements and bytes; whatever
// else a peer puts in it is refused with a reason, and nothing of a refused array is kept.
TEST(MessageText, AnArrayIsOneValueOfItsElementsTypeWithinTheLimits) {
  const quendle::detail::PeerMessageLimits limits{255, 3, 24};
  const auto set = [](const char* value) { return std::string(R"({"kind":"set","name":"/a","value":)") + value + "}"; };
  struct Case {
    std::string text;
    std::shared_ptr<Value> value;  // the set's value, or null for a refusal
    const char* error;             // part of the refusal
  };
  const Case cases[] = {
      {set("[true,false]"), Value::MakeBooleanArray({true, false}), ""},
      {set("[0.5,-1,2]"), Value::MakeDoubleArray({0.5, -1, 2}), ""},
      {set("[18446744073709551615,-9223372036854775808]"),
       Value::MakeDoubleArray({18446744073709551615.0, -9223372036854775808.0}), ""},
      {set(R"(["a","\u00e9"])"), Value::MakeStringArray({"a", "\xc3\xa9"}), ""},
      // No element says no type: the store gives it the entry's array type.
      {set("[]"), Value::MakeDoubleArray({}), ""},
      {set("[1,2,3,4]"), nullptr, "at most 3 elements; this one has 4"},
      {set(R"([1,2,3,"x",null])"), nullptr, "at most 3 elements; this one has 5"},
      {set("[1,true]"), nullptr, "one type; element 2 is a boolean after numbers"},
      {set(R"(["a",1])"), nullptr, "element 2 is a number after strings"},
      {set("[true,null]"), nullptr, "may not be null"},
      {set("[[1]]"), nullptr, "may not be arrays"},
      {set("[[[[[]]]]]"), nullptr, "may not be arrays"},
      {set(R"([{"kind":"ping"}])"), nullptr, "may not be objects"},
      // 8 bytes an element, and a string its length.
      {set("[true,false,true]"), Value::MakeBooleanArray({true, false, true}), ""},
      {set(R"(["0123456789","0123456789abcde"])"), nullptr, "counts 41 bytes, over the limit of 24"},
      {set(R"("0123456789012345678901234")"), nullptr, "counts 25 bytes, over the limit of 24"},
      // A later twin replaces the first whole: no elements are carried over.
      {R"({"kind":"set","name":"/a","value":[1,2],"value":[true]})", Value::MakeBooleanArray({true}), ""},
      {R"({"kind":"set","name":"/a","value":[1,true],"value":[3]})", Value::MakeDoubleArray({3}), ""},
      // An array elsewhere in the message is no value.
      {R"({"kind":"set","name":"/a","x":[1,true,null],"value":[2]})", Value::MakeDoubleArray({2}), ""},
  };
  for (const Case& c : cases) {
    const quendle::detail::PeerMessage message = quendle::detail::ParsePeerMessage(c.text, limits);
    if (!c.value) {
      EXPECT_NE(message.error.find(c.error), std::string::npos) << c.text << " gave: " << message.error;
      EXPECT_FALSE(message.value) << c.text;
      continue;
    }
    EXPECT_EQ(message.error, "") << c.text;
    ASSERT_TRUE(message.value) << c.text;
    EXPECT_EQ(*message.value, *c.value) << c.text;
  }
}

// The quick reader takes what peers send on every write, and gives exactly nlohmann's events for it: the
// same numbers to the last bit (the 17-digit forms too), the same integer and float kinds.
TEST(MessageText, PlainJsonIsReadAsNlohmannReadsIt) {
  constexpr std::size_t kDepth = quendle::detail::kMaxPlainDepth;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string cases[] = {
      R"({"kind":"set","name":"/sim/DS_CONTROL/mode/enabled?","value":true,"id":7})",
      R"({"id":8,"kind":"set","name":"/sim/joysticks/0/axes",)"
      R"("value":[-0.43700000000000006,0.43700000000000006,1,-1,0,0.5]})",
      " { \"a\" : [ 1 , [ ] , { } , null , false , \"\" ] ,\t\"b\"\r\n:{\"c\":{\"d\":[[0]]}} } ",
      R"([0,-0,0.0,-0.0,1.5,-1e-7,1E+2,2e-2,123456789012345678,18446744073709551615,-9223372036854775808])",
      R"([0.1,0.30000000000000004,1.7976931348623157e308,2.2250738585072014e-308,9007199254740993])",
      "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"\x7f\",\"\"]",
      R"({"kind":"ping","kind":"set","value":[1],"value":2})",
      deep,
      "7",
      R"("text")",
  };
  for (const std::string& text : cases) {
    const std::optional<std::string> plain = PlainEvents(text);
    ASSERT_TRUE(plain) << text << " was declined";
    EXPECT_EQ(*plain, NlohmannEvents(text)) << text;
  }
}

// What it does not take is left to nlohmann: not JSON at all, escapes, text that is not UTF-8, numbers it
// cannot read exactly as strtod does, nesting past its depth.
TEST(MessageText, PlainJsonDeclinesWhatItDoesNotRead) {
  constexpr std::size_t kDepth = quendle::detail::kMaxPlainDepth;
  const std::string cases[] = {
      "", " ", "{", "}", "[1,]", "[1 2]", R"({"a"})", R"({"a":1,})", R"({"a":1 "b":2})", R"({1:2})", "[01]",
      "[1.]", "[.5]", "[-]", "[1e]", "[+1]", "tru", "nulls", "true false", "\xef\xbb\xbf{}", "[NaN]",
      R"(["a\nb"])", R"({"a\u00e9":1})", "[\"a\tb\"]", std::string("[\"a\0b\"]", 7), "[\"\xff\"]", "[\"\xc3\"]",
      "[\"open", "[18446744073709551616]", "[-9223372036854775809]", "[1e400]", "[-1e400]",
      std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'),
  };
  for (const std::string& text : cases) EXPECT_FALSE(PlainEvents(text)) << ::testing::PrintToString(text);
}

// A message the quick reader declines means the same once nlohmann has read it.
TEST(MessageText, AMessageOutsidePlainJsonReadsTheSame) {
  const quendle::detail::PeerMessage escaped =
      quendle::detail::ParsePeerMessage(R"({"kind":"set","name":"/caf\u00e9","value":["a\nb"],"id":3})", 255);
  EXPECT_EQ(escaped.error, "");
  EXPECT_EQ(escaped.name, "/caf\xc3\xa9");
  ASSERT_TRUE(escaped.value);
  EXPECT_EQ(*escaped.value, *Value::MakeStringArray({"a\nb"}));
  const quendle::detail::PeerMessage huge =
      quendle::detail::ParsePeerMessage(R"({"kind":"set","name":"/a","value":[1,1e400],"id":4})", 255);
  EXPECT_NE(huge.error.find("not finite"), std::string::npos) << huge.error;
  EXPECT_FALSE(huge.value);
  const quendle::detail::PeerMessage big =
      quendle::detail::ParsePeerMessage(R"({"kind":"set","name":"/a","value":[18446744073709551616]})", 255);
  ASSERT_TRUE(big.value) << big.error;
  EXPECT_EQ(*big.value, *Value::MakeDoubleArray({18446744073709551616.0}));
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
    EXPECT_EQ(quendle::detail::IsUtf8(text), utf8) << ::testing::PrintToString(text);
    const bool parses = nlohmann::json::accept("\"" + text + "\"");
    EXPECT_EQ(parses, utf8) << "nlohmann disagrees on " << ::testing::PrintToString(text);
  }
  EXPECT_EQ(quendle::detail::PeerNameProblem("/ok", 255), "");
  EXPECT_EQ(quendle::detail::PeerNameProblem("/\xff", 255), "its name is not UTF-8");
  EXPECT_NE(quendle::detail::PeerNameProblem("/" + std::string(255, 'n'), 255), "");
}

}  // namespace
}  // namespace quendle::testing
