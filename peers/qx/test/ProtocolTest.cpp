// Values from the command line, output formats, and validation of what the server sends.
#include "qxcli/Protocol.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qxcli {
namespace {

// No forced type: ParseValue has to infer one from the text.
constexpr std::optional<Type> kAuto = std::nullopt;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The one message a text message that is no batch is.
ServerMessage OneMessage(std::string_view text) {
  std::vector<ServerMessage> messages = ParseServerMessages(text);
  EXPECT_EQ(messages.size(), 1u) << text;
  // A gtest ASSERT needs a function that returns void, so the count is checked with EXPECT and a
  // throw, which also keeps front() from being called on an empty vector.
  if (messages.size() != 1) throw std::logic_error("not one message");
  return std::move(messages.front());
}

TEST(QxValues, ParseTakesTheTypeTheTextShowsOrTheForcedOne) {
  struct Case {
    std::string text;
    std::optional<Type> forced;
    Value expected;
  };
  // Inference takes a boolean or a number only if the whole text is one, in exactly this spelling:
  // " 5", "12abc" and "True" stay strings. So does "1e999", which is beyond the range of a double,
  // rather than becoming infinity.
  const Case cases[] = {
      {"true", kAuto, true},
      {"false", kAuto, false},
      {"50", kAuto, 50.0},
      {"-2.5e3", kAuto, -2500.0},
      {".5", kAuto, 0.5},
      {"-0", kAuto, -0.0},
      {"True", kAuto, std::string("True")},
      {"", kAuto, std::string()},
      {"12abc", kAuto, std::string("12abc")},
      {" 5", kAuto, std::string(" 5")},
      {"0x10", kAuto, std::string("0x10")},
      {"inf", kAuto, std::string("inf")},
      {"nan", kAuto, std::string("nan")},
      {"1e999", kAuto, std::string("1e999")},
      {"auto", kAuto, std::string("auto")},
      {"true", Type::kString, std::string("true")},
      {"50", Type::kString, std::string("50")},
      {"", Type::kString, std::string()},
      {"false", Type::kBoolean, false},
      {"7", Type::kDouble, 7.0},
  };
  for (const Case& c : cases) {
    const Value v = ParseValue(c.text, c.forced);
    // The index tells which alternative the variant holds. Comparing it apart from the value makes
    // a failure show whether the type or the content was wrong.
    EXPECT_EQ(v.index(), c.expected.index()) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
    // -0.0 == 0.0 is true, so the comparison above cannot notice a lost minus sign; signbit can.
    if (const double* d = std::get_if<double>(&v)) {
      EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(c.expected))) << c.text;
    }
  }
}

TEST(QxValues, ForcedTypeRefusesTextThatIsNotOfIt) {
  // Several of these texts, such as "yes" and "1e999", would quietly become strings under
  // inference. With a forced type there is no such fallback, and "1" is no boolean although it is
  // a fine number.
  const std::pair<std::string, Type> cases[] = {
      {"yes", Type::kBoolean}, {"1", Type::kBoolean},  {"TRUE", Type::kBoolean}, {"", Type::kBoolean},
      {"abc", Type::kDouble},  {"", Type::kDouble},    {"inf", Type::kDouble},   {"nan", Type::kDouble},
      {"1e999", Type::kDouble}, {"5 ", Type::kDouble}, {"true", Type::kDouble},
  };
  for (const auto& [text, type] : cases) {
    EXPECT_THROW(ParseValue(text, type), UsageError) << text << " as " << TypeName(type);
  }
}

TEST(QxValues, AnExistingEntryGivesTheTypeWhereTheTextIsOne) {
  struct Case {
    std::string text;
    Type entry;
    Value expected;
  };
  // The entry's type is a preference, not a demand: "5" stays a string for a string entry, while
  // "1" for a boolean entry falls back to inference and becomes the double 1.0 instead of throwing
  // as a forced type would.
  const Case cases[] = {
      {"5", Type::kString, std::string("5")},
      {"true", Type::kString, std::string("true")},
      {"5", Type::kDouble, 5.0},
      {"true", Type::kBoolean, true},
      // Text that is not of the entry's type is inferred as for a new entry; the server refuses it.
      {"yes", Type::kBoolean, std::string("yes")},
      {"1", Type::kBoolean, 1.0},
      {"fast", Type::kDouble, std::string("fast")},
      {"false", Type::kDouble, false},
  };
  for (const Case& c : cases) {
    const Value v = InferValue(c.text, c.entry);
    EXPECT_EQ(v.index(), c.expected.index()) << c.text << " for a " << TypeName(c.entry);
    EXPECT_EQ(v, c.expected) << c.text << " for a " << TypeName(c.entry);
  }
}

TEST(QxFormat, ValuesPrintAsGetShowsThem) {
  // Strings come out raw here, tab and newline included; escaping belongs to FormatLine. Whole
  // doubles have no ".0", and the sign of -0.0 is kept.
  const std::pair<Value, std::string> cases[] = {
      {true, "true"},
      {false, "false"},
      {50.0, "50"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {std::string("auto"), "auto"},
      {std::string("a\tb\nc"), "a\tb\nc"},
      {std::string(), ""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text);
}

TEST(QxFormat, DoublesRoundTrip) {
  // The values stress the digits and the exponent: 1.0 / 3 has no short decimal form, 5e-324 is
  // the smallest positive double and 1.7976931348623157e308 the largest finite one.
  for (const double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
    // Exact equality is meant: a formatter that wrote one digit too few would give back a
    // neighbouring double.
    EXPECT_EQ(std::get<double>(ParseValue(FormatValue(d))), d) << FormatValue(d);
  }
}

TEST(QxFormat, LinesEscapeWhatWouldBreakTheLineOrTheTerminal) {
  // A backslash is doubled, so a literal \n in a value cannot be mistaken for an escaped newline.
  // The bytes c2 9b are U+009B, a control character that some terminals take as ESC [, so they are
  // escaped, while printable UTF-8 passes unchanged. That literal is split because "\x9b1" would
  // read the 1 as another hex digit.
  const std::pair<Entry, std::string> cases[] = {
      {{"/sim/DS_CONTROL/mode/auto?", true}, "/sim/DS_CONTROL/mode/auto?\tboolean\ttrue"},
      {{"/sim/DS_CONTROL/timing_hz", 50.0}, "/sim/DS_CONTROL/timing_hz\tdouble\t50"},
      {{"/sim/robot/station", std::string("red 1")}, "/sim/robot/station\tstring\tred 1"},
      {{"/a\tb", std::string("x\ny\\z\r")}, "/a\\tb\tstring\tx\\ny\\\\z\\r"},
      {{"/esc", std::string("\x1b[2J\x7f")}, "/esc\tstring\t\\x1b[2J\\x7f"},
      {{"/c1", std::string("\xc2\x9b" "1m")}, "/c1\tstring\t\\xc2\\x9b1m"},
      {{"/utf8", std::string("gr\xc3\xbc\xc3\x9f \xe2\x82\xac")}, "/utf8\tstring\tgr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
  };
  for (const auto& [entry, line] : cases) EXPECT_EQ(FormatLine(entry), line);
}

TEST(QxFormat, JsonIsTheServersEntryForm) {
  // JSON has no number for NaN or the infinities, so they are written as strings while the type
  // stays double. -0.0 keeps its fraction, since a bare -0 may be read back as an integer, which
  // has no negative zero.
  const std::pair<Entry, std::string> cases[] = {
      {{"/b", true}, R"({"name":"/b","type":"boolean","value":true})"},
      {{"/d", 50.0}, R"({"name":"/d","type":"double","value":50})"},
      {{"/d", 0.25}, R"({"name":"/d","type":"double","value":0.25})"},
      {{"/d", -0.0}, R"({"name":"/d","type":"double","value":-0.0})"},
      {{"/d", 1e300}, R"({"name":"/d","type":"double","value":1e+300})"},
      {{"/d", kNaN}, R"({"name":"/d","type":"double","value":"NaN"})"},
      {{"/d", -kInf}, R"({"name":"/d","type":"double","value":"-Infinity"})"},
      {{"/s", std::string("a\"\n")}, R"({"name":"/s","type":"string","value":"a\"\n"})"},
  };
  for (const auto& [entry, json] : cases) {
    EXPECT_EQ(FormatJson(entry), json);
    // What we print parses back as the same entry.
    const auto snapshot = std::get<Snapshot>(OneMessage(R"({"kind":"snapshot","entries":[)" + json + "]}"));
    ASSERT_EQ(snapshot.entries.size(), 1u);
    // The texts are compared rather than the entries, because NaN is not equal to itself and that
    // case would fail.
    EXPECT_EQ(FormatJson(snapshot.entries[0]), json);
  }
}

TEST(QxMessages, SetCarriesTheTypedValueAndTheId) {
  using nlohmann::json;
  // Both sides are parsed before they are compared, so the order of keys and the spacing that
  // BuildSet chooses do not matter.
  EXPECT_EQ(json::parse(BuildSet({"/sim/DS_CONTROL/mode/auto?", true}, 1)),
            json::parse(R"({"kind":"set","name":"/sim/DS_CONTROL/mode/auto?","value":true,"id":1})"));
  EXPECT_EQ(json::parse(BuildSet({"/n", 2.5}, 7)), json::parse(R"({"kind":"set","name":"/n","value":2.5,"id":7})"));
  EXPECT_EQ(json::parse(BuildSet({"/n", 50.0}, 7))["value"].get<double>(), 50.0);
  EXPECT_EQ(json::parse(BuildSet({"/s", std::string("50")}, 7))["value"], "50");
  // The retype field is left out altogether, not sent as false, unless the third argument is true.
  EXPECT_FALSE(json::parse(BuildSet({"/s", true}, 7)).contains("retype"));
  EXPECT_EQ(json::parse(BuildSet({"/s", true}, 7, true)),
            json::parse(R"({"kind":"set","name":"/s","value":true,"id":7,"retype":true})"));
  // A number that JSON cannot carry and text that is not UTF-8 raise different exceptions. \xff
  // never occurs in UTF-8, and \xc3 must be followed by a continuation byte, which "(" is not.
  EXPECT_THROW(BuildSet({"/n", kNaN}, 1), std::invalid_argument);
  EXPECT_THROW(BuildSet({"/n\xff", true}, 1), UsageError);
  EXPECT_THROW(BuildSet({"/n", std::string("\xc3(")}, 1), UsageError);
}

TEST(QxMessages, ServerMessagesOfEveryKindParse) {
  // The fields "extra" and "future" are not part of the known form and must be passed over, so a
  // server can add fields without breaking the client.
  const auto snapshot = std::get<Snapshot>(OneMessage(
      R"({"kind":"snapshot","entries":[{"name":"/a","type":"boolean","value":false},)"
      R"({"name":"/b","type":"double","value":50,"extra":[1]},{"name":"/c","type":"double","value":"Infinity"},)"
      R"({"name":"/d","type":"string","value":"teleop"}],"future":{"x":1}})"));
  ASSERT_EQ(snapshot.entries.size(), 4u);
  // The outer parentheses are needed: the preprocessor does not group by braces and would split
  // the macro's arguments at the comma inside them.
  EXPECT_EQ(snapshot.entries[0], (Entry{"/a", false}));
  EXPECT_EQ(snapshot.entries[1], (Entry{"/b", 50.0}));
  EXPECT_EQ(snapshot.entries[2], (Entry{"/c", kInf}));
  EXPECT_EQ(snapshot.entries[3], (Entry{"/d", std::string("teleop")}));
  EXPECT_TRUE(std::get<Snapshot>(OneMessage(R"({"kind":"snapshot","entries":[]})")).entries.empty());
  // A snapshot without "more" counts as the last piece.
  EXPECT_FALSE(snapshot.more);
  EXPECT_TRUE(std::get<Snapshot>(OneMessage(R"({"kind":"snapshot","entries":[],"more":true})")).more);
  EXPECT_FALSE(std::get<Snapshot>(OneMessage(R"({"kind":"snapshot","entries":[],"more":false})")).more);

  const auto update = std::get<Update>(OneMessage(
      R"({"kind":"update","entries":[{"name":"/n","type":"double","value":"NaN"}]})"));
  ASSERT_EQ(update.entries.size(), 1u);
  EXPECT_TRUE(std::isnan(std::get<double>(update.entries[0].value)));

  EXPECT_EQ(std::get<Ack>(OneMessage(R"({"kind":"ack","id":7})")).id, 7);
  EXPECT_EQ(std::get<Ack>(OneMessage(R"({"kind":"ack","id":-3})")).id, -3);
  // 18446744073709551615 is 2^64 - 1: an integer, but too large for a signed 64-bit id, so the ack
  // is accepted with no id. One more no longer fits an unsigned 64-bit integer either, and the
  // malformed cases below expect that to be refused.
  EXPECT_EQ(std::get<Ack>(OneMessage(R"({"kind":"ack","id":18446744073709551615})")).id, std::nullopt);
  const auto error = std::get<ServerErrorMessage>(OneMessage(R"({"kind":"error","id":7,"message":"no"})"));
  EXPECT_TRUE(error.hasId);
  EXPECT_EQ(error.id, 7);
  EXPECT_EQ(error.message, "no");
  // hasId tells an error that answers a request from one that names none, so it must be checked
  // before id is used.
  EXPECT_FALSE(std::get<ServerErrorMessage>(OneMessage(R"({"kind":"error","message":"x"})")).hasId);

  const auto log = std::get<LogLines>(OneMessage(
      R"({"kind":"log","lines":[{"time":1766391752123,"text":"robot: teleop disabled"},{"time":-5,"text":""}]})"));
  // Times may be negative, meaning before 1970, and the text of a line may be empty.
  EXPECT_EQ(log.lines, (std::vector<LogLine>{{1766391752123, "robot: teleop disabled"}, {-5, ""}}));
  EXPECT_TRUE(std::get<LogLines>(OneMessage(R"({"kind":"log","lines":[]})")).lines.empty());

  // A kind we do not know is no error: peers ignore it, whatever it holds.
  EXPECT_EQ(std::get<OtherKind>(OneMessage(R"({"kind":"pong","id":"x","entries":5})")).kind, "pong");

  // 255 bytes is the longest name accepted; the malformed cases below use 256 to test the other
  // side of the limit.
  const std::string longest(255, 'n');
  EXPECT_EQ(std::get<Update>(OneMessage(R"({"kind":"update","entries":[{"name":")" + longest +
                                                R"(","type":"boolean","value":true}]})"))
                .entries[0]
                .name,
            longest);
}

TEST(QxMessages, ABatchIsItsMessagesInOrderEachReadAsIfAlone) {
  const auto messages = ParseServerMessages(
      R"({"kind":"batch","messages":[)"
      R"({"kind":"snapshot","entries":[{"name":"/a","type":"boolean","value":false}],"more":true},)"
      R"({"kind":"update","entries":[{"name":"/a","type":"boolean","value":true}]},)"
      R"({"kind":"ack","id":1},{"kind":"pong","id":2},{"kind":"error","id":3,"message":"no"},)"
      R"({"kind":"log","lines":[{"time":5,"text":"robot: x"}]},)"
      R"({"kind":"snapshot","entries":[{"name":"/b","type":"string","value":"last"}]}],"future":1})");
  // The checks below index up to 6, so a wrong count has to stop the test here.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_TRUE(std::get<Snapshot>(messages[0]).more);
  EXPECT_EQ(std::get<Snapshot>(messages[0]).entries, (std::vector<Entry>{{"/a", false}}));
  EXPECT_EQ(std::get<Update>(messages[1]).entries, (std::vector<Entry>{{"/a", true}}));
  EXPECT_EQ(std::get<Ack>(messages[2]).id, 1);
  // The unknown kind keeps its place in the result, so the messages after it do not move up.
  EXPECT_EQ(std::get<OtherKind>(messages[3]).kind, "pong");
  EXPECT_EQ(std::get<ServerErrorMessage>(messages[4]).id, 3);
  EXPECT_EQ(std::get<ServerErrorMessage>(messages[4]).message, "no");
  EXPECT_EQ(std::get<LogLines>(messages[5]).lines, (std::vector<LogLine>{{5, "robot: x"}}));
  EXPECT_FALSE(std::get<Snapshot>(messages[6]).more);
  EXPECT_EQ(std::get<Snapshot>(messages[6]).entries, (std::vector<Entry>{{"/b", std::string("last")}}));

  // An empty batch is valid and gives an empty vector, so callers cannot count on a first message.
  EXPECT_TRUE(ParseServerMessages(R"({"kind":"batch","messages":[]})").empty());
  // A kind we do not know inside a batch is ignored as it is alone.
  EXPECT_EQ(std::get<OtherKind>(ParseServerMessages(R"({"kind":"batch","messages":[{"kind":"new"}]})").at(0)).kind, "new");
}

TEST(QxMessages, MalformedServerMessagesAreProtocolErrors) {
  const std::string tooLong(256, 'n');
  // A hundred nested arrays, put into a field that would otherwise be ignored: the limit on
  // nesting covers the whole message, not just the parts that are used.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string cases[] = {
      "",
      "not json",
      "{\"kind\":\"ack\",\"id\":1",
      "[1,2]",
      "\"snapshot\"",
      "null",
      "{}",
      R"({"kind":5})",
      R"({"kind":"snapshot"})",
      R"({"kind":"snapshot","entries":{}})",
      R"({"kind":"snapshot","entries":[],"more":1})",
      R"({"kind":"update","entries":[5]})",
      R"({"kind":"update","entries":[{"type":"boolean","value":true}]})",
      R"({"kind":"update","entries":[{"name":7,"type":"boolean","value":true}]})",
      R"({"kind":"update","entries":[{"name":"","type":"boolean","value":true}]})",
      R"({"kind":"update","entries":[{"name":")" + tooLong + R"(","type":"boolean","value":true}]})",
      R"({"kind":"update","entries":[{"name":"/a\u0000b","type":"boolean","value":true}]})",
      R"({"kind":"update","entries":[{"name":"/a","value":true}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"integer","value":1}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"boolean"}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"boolean","value":1}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"boolean","value":"true"}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"double","value":"50"}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"double","value":null}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"double","value":1e999}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"string","value":5}]})",
      R"({"kind":"update","entries":[{"name":"/a","type":"string","value":["x"]}]})",
      R"({"kind":"update","entries":[{"name":"/ok","type":"string","value":"x"},{"name":"/a","type":"string"}]})",
      "{\"kind\":\"update\",\"entries\":[{\"name\":\"/a\xff\",\"type\":\"string\",\"value\":\"x\"}]}",
      R"({"kind":"ack"})",
      R"({"kind":"ack","id":"7"})",
      R"({"kind":"ack","id":7.5})",
      R"({"kind":"ack","id":18446744073709551616})",
      R"({"kind":"ack","id":-9223372036854775809})",
      R"({"kind":"error"})",
      R"({"kind":"error","message":5})",
      R"({"kind":"error","message":"x","id":null})",
      R"({"kind":"update","entries":[],"x":)" + deep + "}",
      R"({"kind":"log"})",
      R"({"kind":"log","lines":{}})",
      R"({"kind":"log","lines":["robot"]})",
      R"({"kind":"log","lines":[{"text":"x"}]})",
      R"({"kind":"log","lines":[{"time":1.5,"text":"x"}]})",
      R"({"kind":"log","lines":[{"time":"1","text":"x"}]})",
      R"({"kind":"log","lines":[{"time":9223372036854775808,"text":"x"}]})",
      R"({"kind":"log","lines":[{"time":1}]})",
      R"({"kind":"log","lines":[{"time":1,"text":5}]})",
      R"({"kind":"batch"})",
      R"({"kind":"batch","messages":{}})",
      R"({"kind":"batch","messages":null})",
      R"({"kind":"batch","messages":[5]})",
      R"({"kind":"batch","messages":[{}]})",
      R"({"kind":"batch","messages":[{"kind":"batch","messages":[]}]})",
      // One wrong message makes the whole batch wrong, even after good ones.
      R"({"kind":"batch","messages":[{"kind":"ack","id":1},{"kind":"ack","id":"2"}]})",
      R"({"kind":"batch","messages":[{"kind":"update","entries":[{"name":"","type":"boolean","value":true}]}]})",
      R"({"kind":"batch","messages":[{"kind":"update","entries":[],"x":)" + deep + "}]}",
  };
  for (const std::string& text : cases) {
    // The text is cut for the failure message, as the nested cases run to over 200 characters.
    EXPECT_THROW(ParseServerMessages(text), ProtocolError) << text.substr(0, 120);
  }
}

TEST(QxFormat, LogLinesShowTheLocalTimeToTheMillisecondAndEscapedText) {
  const char* tz = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the string that tz points to. From then on tz
  // serves only to tell a variable that was unset from one that was set but empty.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLogLine({1766391752123, "robot: autonomous enabled, red 2, ds attached"}),
            "2025-12-22 08:22:32.123 robot: autonomous enabled, red 2, ds attached");
  // The milliseconds are padded to three digits: 5 ms past the second is .005, not .5.
  EXPECT_EQ(FormatLogLine({1766391752005, "tab\there\nnew line \x1b[31m"}),
            "2025-12-22 08:22:32.005 tab\\there\\nnew line \\x1b[31m");
  // Seconds have to be rounded down, not towards zero: -1 ms is second -1 plus 999 ms, the last
  // millisecond of 1969. Plain integer division would give second 0 and a remainder of -1.
  EXPECT_EQ(FormatLogLine({-1, "before 1970"}), "1969-12-31 23:59:59.999 before 1970");
  // The zone belongs to the whole process, so it is put back for tests that run later, and tzset
  // makes the C library read it again.
  tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();

  // The JSON form carries the raw milliseconds, so it does not depend on the time zone restored
  // above.
  EXPECT_EQ(FormatLogJson({1766391752123, "a \"b\"\n"}), R"({"time":1766391752123,"text":"a \"b\"\n"})");
}

TEST(QxArrays, ParseFormatSendAndReadArrays) {
  using Doubles = std::vector<double>;
  // Text that shows an array of one type is one; [] shows no type, so alone it is the string "[]".
  EXPECT_EQ(ParseValue("[0.5, -1]"), Value(Doubles{0.5, -1}));
  EXPECT_EQ(ParseValue("[true,false]"), Value(std::vector<bool>{true, false}));
  EXPECT_EQ(ParseValue(R"(["a", "b c"])"), Value(std::vector<std::string>{"a", "b c"}));
  // Mixed types, an element out of range, null, nesting and an unclosed bracket do not make an
  // array, and without a forced type the text falls back to a string unchanged.
  for (const char* text : {"[]", "[1, \"a\"]", "[1e999]", "[null]", "[[1]]", "[1,"}) {
    EXPECT_EQ(ParseValue(text), Value(std::string(text))) << text;
  }
  // A forced type, or the type of an existing entry, settles what [] cannot show by itself.
  EXPECT_EQ(ParseValue("[]", Type::kDoubleArray), Value(Doubles{}));
  EXPECT_EQ(InferValue("[]", Type::kBooleanArray), Value(std::vector<bool>{}));
  EXPECT_EQ(InferValue("[1, 2]", Type::kDoubleArray), Value(Doubles{1, 2}));
  // A string entry wins over the look of the text, as it does for "5" and "true".
  EXPECT_EQ(InferValue("[1, 2]", Type::kString), Value(std::string("[1, 2]")));
  // Neither an element of another type nor a lone number is turned into an array of doubles.
  EXPECT_THROW(ParseValue("[true]", Type::kDoubleArray), UsageError);
  EXPECT_THROW(ParseValue("0.5", Type::kDoubleArray), UsageError);

  EXPECT_EQ(FormatValue(Doubles{0.5, -1, std::numeric_limits<double>::quiet_NaN()}), "[0.5, -1, NaN]");
  EXPECT_EQ(FormatValue(std::vector<bool>{}), "[]");
  // The tab is escaped twice: writing the array turns it into \t within the quotes, and FormatLine
  // then doubles that backslash, so the line reads ["x\\ty"].
  EXPECT_EQ(FormatLine({"/a", std::vector<std::string>{"x\ty"}}), "/a\tstring[]\t[\"x\\\\ty\"]");
  EXPECT_EQ(nlohmann::json::parse(BuildSet({"/a", Doubles{0.5, 3}}, 1)), nlohmann::json::parse(R"({"kind":"set","name":"/a","value":[0.5,3],"id":1})"));
  // One element that is not finite is enough to refuse the whole array, as NaN alone is refused.
  EXPECT_THROW(BuildSet({"/a", Doubles{std::numeric_limits<double>::infinity()}}, 1), std::invalid_argument);

  const auto messages = ParseServerMessages(
      R"({"kind":"update","entries":[{"name":"/a","type":"double[]","value":[1,"NaN"]},)"
      R"({"name":"/b","type":"boolean[]","value":[]},{"name":"/c","type":"string[]","value":["x"]}]})");
  const auto& update = std::get<Update>(messages.at(0));
  ASSERT_EQ(update.entries.size(), 3u);
  EXPECT_TRUE(std::isnan(std::get<Doubles>(update.entries[0].value).at(1)));
  // An empty array still has a type, taken from the entry's "type" field, so it compares equal to
  // an empty vector<bool> and not to one of another element type.
  EXPECT_EQ(update.entries[1].value, Value(std::vector<bool>{}));
  EXPECT_EQ(update.entries[2].value, Value(std::vector<std::string>{"x"}));
  // The elements are held to the declared type as strictly as single values are: true is no
  // double, 1 is no boolean and null is no string.
  for (const char* bad : {R"({"kind":"update","entries":[{"name":"/a","type":"double[]","value":1}]})",
                          R"({"kind":"update","entries":[{"name":"/a","type":"double[]","value":[true]}]})",
                          R"({"kind":"update","entries":[{"name":"/a","type":"boolean[]","value":[1]}]})",
                          R"({"kind":"update","entries":[{"name":"/a","type":"string[]","value":[null]}]})"}) {
    EXPECT_THROW(ParseServerMessages(bad), ProtocolError) << bad;
  }
}

TEST(QxUrl, WebSocketUrlsSplitForConnecting) {
  struct Case {
    std::string url, host, port, target, hostHeader;
    bool secure = false;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7373/ws", "127.0.0.1", "7373", "/ws", "127.0.0.1:7373"},
      {"WS://localhost/ws", "localhost", "80", "/ws", "localhost"},
      {"ws://host", "host", "80", "/", "host"},
      {"ws://host:1?x=1", "host", "1", "/?x=1", "host:1"},
      {"ws://[::1]:7373/ws", "::1", "7373", "/ws", "[::1]:7373"},
      {"ws://[::1]/a/b", "::1", "80", "/a/b", "[::1]"},
      {"wss://192.168.1.5:7373/ws", "192.168.1.5", "7373", "/ws", "192.168.1.5:7373", true},
      {"WSS://host/ws", "host", "443", "/ws", "host", true},
  };
  for (const Case& c : cases) {
    const Url url = ParseUrl(c.url);
    EXPECT_EQ(url.secure, c.secure) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.target, c.target) << c.url;
    EXPECT_EQ(url.hostHeader, c.hostHeader) << c.url;
  }
  // Ports must be digits from 1 to 65535, so 0, 65536 and 12ab fail. Spaces and line breaks would
  // break up the HTTP request line that carries the target, and WebSocket URLs have no fragment.
  for (const std::string bad : {"", "http://host/ws", "https://host/ws", "wss:/host/ws", "ws://", "ws://:7373/ws", "ws://host:/ws",
                                "ws://host:0/ws", "ws://host:65536/ws", "ws://host:12ab/ws", "ws://user@host/ws",
                                "ws://[::1/ws", "ws://[::1]x/ws", "ws://host/w s", "ws://host/ws\r\nX: y",
                                "ws://host/ws#frag"}) {
    EXPECT_THROW(ParseUrl(bad), UsageError) << bad;
  }
}

}  // namespace
}  // namespace qxcli
