/*
 * Compares the recorder's own JSON text with what nlohmann's dump gives for the same data, byte by
 * byte. The helpers build the expected text from a json document, and the tests feed them ordinary
 * and extreme values, then a driver station record with joysticks. Any change to how ValueJson or
 * JoysticksJson writes a number, an escape or a key shows up as a difference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ValueText.h"

namespace orvex::recorder::detail {
namespace {

using nlohmann::json;

// What files written so far hold: the dump of the value's nlohmann document.
json DoubleDocument(double d) {
  // JSON has no such numbers and nlohmann would write null for them, so they become strings, alone
  // and inside arrays.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}
// Compact output with non-ASCII characters kept as they are. The replace handler puts U+FFFD in
// place of invalid UTF-8, where the default would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string DumpOf(const quendle::Value& value) {
  if (value.IsBoolean()) return value.GetBoolean() ? "true" : "false";
  if (value.IsDouble()) return Dump(DoubleDocument(value.GetDouble()));
  if (value.IsString()) return Dump(json(value.GetString()));
  if (value.IsBooleanArray()) return Dump(json(value.GetBooleanArray()));
  if (value.IsDoubleArray()) {
    json array = json::array();
    for (double d : value.GetDoubleArray()) array.push_back(DoubleDocument(d));
    return Dump(array);
  }
  if (value.IsStringArray()) return Dump(json(value.GetStringArray()));
  // Reached by a value with no type, which the default-made Value in the list below tests.
  return "null";
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text is the dump's to the byte, so that a query's `value = '50.0'` finds old and new rows alike.
TEST(ValueText, IsWhatTheDumpOfTheValueWrites) {
  // Covers the sign of zero, whole numbers that must keep their ".0", the switch to exponents, and
  // the smallest and largest doubles.
  const std::vector<double> doubles = {0.0, -0.0, 50.0, 0.1, -1.5, 1e20, 1e21, 1e-7, 123456789.125, 5e-324,
                                       std::numeric_limits<double>::max(), 1.0 / 3, kNaN, kInf, -kInf};
  std::vector<std::shared_ptr<quendle::Value>> values = {
      quendle::Value::MakeBoolean(true), quendle::Value::MakeBoolean(false),
      quendle::Value::MakeString(""), quendle::Value::MakeString("plain text"),
      quendle::Value::MakeString("a \"quote\", a \\ and a tab\t\n\x01"), quendle::Value::MakeString("caf\xc3\xa9 \xe2\x82\xac"),
      quendle::Value::MakeString("bad \xff\xfe bytes \xc3"), quendle::Value::MakeBooleanArray({}),
      quendle::Value::MakeBooleanArray({true, false, true}), quendle::Value::MakeDoubleArray(doubles),
      quendle::Value::MakeDoubleArray({}), quendle::Value::MakeStringArray({"a", "b\"c", "\xff", ""}),
      std::make_shared<quendle::Value>()};
  // The same doubles again one by one, as a single number and an array element may take different
  // paths.
  for (double d : doubles) values.push_back(quendle::Value::MakeDouble(d));
  for (const auto& value : values) {
    const std::string expected = DumpOf(*value);
    EXPECT_EQ(ValueJson(*value), expected) << quendle::TypeName(value->type());
  }
}

TEST(ValueText, TheJoysticksInUseAreTheDumpOfTheirDocument) {
  // A zeroed record has no joystick in use, and the result is then no text at all, not an empty
  // list.
  ORVEX_DriverStationRecord record{};
  EXPECT_EQ(JoysticksJson(record), std::nullopt);
  record.joysticks[1].axisCount = 3;
  record.joysticks[1].axes[0] = 0.5f;
  record.joysticks[1].axes[1] = -1.0f;
  record.joysticks[1].axes[2] = 0.1f;  // a float's own value, as a double
  record.joysticks[1].buttonCount = 3;
  record.joysticks[1].buttons = 0b101;
  record.joysticks[1].povCount = 2;
  record.joysticks[1].povs[0] = 90;
  record.joysticks[1].povs[1] = -1;
  // The buttons alone put this joystick in use. None of its bits is set, so the expected list is
  // false up to the limit.
  record.joysticks[4].buttonCount = ORVEX_MAX_JOYSTICK_BUTTONS + 5;  // past the record's room: clamped
  // A negative count is taken as none and gives an empty list.
  record.joysticks[4].axisCount = -2;
  json joysticks = json::array();
  // The order of the keys here does not matter: a json object keeps them sorted, so the text has
  // axes, buttons, index, povs. The float 0.1f is widened to a double first, which is what makes
  // its digits differ from those of 0.1.
  joysticks.push_back({{"index", 1}, {"axes", {0.5, -1.0, double(0.1f)}}, {"buttons", {true, false, true}}, {"povs", {90, -1}}});
  joysticks.push_back({{"index", 4}, {"axes", json::array()}, {"buttons", std::vector<bool>(ORVEX_MAX_JOYSTICK_BUTTONS, false)},
                       {"povs", json::array()}});
  EXPECT_EQ(JoysticksJson(record), Dump(json{{"joysticks", joysticks}}));
}

}  // namespace
}  // namespace orvex::recorder::detail
