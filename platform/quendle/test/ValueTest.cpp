/*
 * Tests Value alone, without an instance: its typed accessors, its equality and its size in bytes.
 * Values come from the Make functions or, for the unassigned one, from the default constructor.
 * Reading a value as another type has to throw a TypeError that names both types. Equality looks
 * at type and payload but not at the time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quendle/Quendle.h"

namespace quendle {
namespace {

TEST(Value, AccessorsRequireTheirType) {
  const std::shared_ptr<Value> values[] = {Value::MakeBoolean(true), Value::MakeDouble(2.5),
                                           Value::MakeString("on"), std::make_shared<Value>()};
  for (const auto& value : values) {
    SCOPED_TRACE(TypeName(value->type()));
    // The expected message has no article before the type name of an unassigned value.
    const std::string article = value->type() == QX_UNASSIGNED ? "" : "a ";
    // Skips the accessor that fits the value. Of 12 pairs, 9 are refusals: two for each typed
    // value and three for the unassigned one.
    const auto expectRefusal = [&](auto access, QX_Type wanted) {
      if (value->type() == wanted) return;
      try {
        access();
        // Reached only if the accessor returned. An exception of another type is not caught below
        // and fails the test by itself.
        ADD_FAILURE() << "no TypeError for a " << TypeName(wanted) << " accessor";
      } catch (const TypeError& error) {
        EXPECT_EQ(std::string(error.what()), "value is " + article + TypeName(value->type()) + ", not a " + TypeName(wanted));
      }
    };
    expectRefusal([&] { value->GetBoolean(); }, QX_BOOLEAN);
    expectRefusal([&] { value->GetDouble(); }, QX_DOUBLE);
    expectRefusal([&] { value->GetString(); }, QX_STRING);
  }
  EXPECT_TRUE(values[0]->GetBoolean());
  EXPECT_EQ(values[1]->GetDouble(), 2.5);
  EXPECT_EQ(values[2]->GetString(), "on");
}

TEST(Value, EqualityIsTypeAndPayload) {
  // Equality treats NaN as equal to NaN, alone and inside an array, unlike == on doubles.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::shared_ptr<Value> a, b;
    bool equal;
  } cases[] = {
      {Value::MakeDouble(1, 5), Value::MakeDouble(1, 9), true},  // the time is not compared
      {Value::MakeDouble(nan), Value::MakeDouble(nan), true},
      {Value::MakeDouble(1), Value::MakeDouble(2), false},
      {Value::MakeDouble(1), Value::MakeBoolean(true), false},
      {Value::MakeString("1"), Value::MakeDouble(1), false},
      {Value::MakeBoolean(false), Value::MakeBoolean(false), true},
      {Value::MakeString("a"), Value::MakeString("b"), false},
      {std::make_shared<Value>(), std::make_shared<Value>(), true},
      {std::make_shared<Value>(), Value::MakeBoolean(false), false},
      {Value::MakeDoubleArray({1, nan}), Value::MakeDoubleArray({1, nan}), true},
      {Value::MakeDoubleArray({1, 2}), Value::MakeDoubleArray({1}), false},
      {Value::MakeDoubleArray({}), Value::MakeBooleanArray({}), false},
      {Value::MakeBooleanArray({true}), Value::MakeBooleanArray({true}), true},
      {Value::MakeStringArray({"a"}), Value::MakeStringArray({"b"}), false},
      {Value::MakeDoubleArray({1}), Value::MakeDouble(1), false},
  };
  for (const Case& c : cases) {
    // Compared in both orders, since equality must not depend on which side a value stands.
    EXPECT_EQ(*c.a == *c.b, c.equal);
    EXPECT_EQ(*c.b == *c.a, c.equal);
  }
  EXPECT_EQ(Value::MakeDouble(1, 42)->time(), 42);
}

TEST(Value, ArraysKeepTheirElementsAndCountEightBytesAnElement) {
  const auto booleans = Value::MakeBooleanArray({true, false, true});
  const auto doubles = Value::MakeDoubleArray({0.5, -1});
  const auto strings = Value::MakeStringArray({"", "abc"});
  EXPECT_EQ(TypeName(booleans->type()), std::string("boolean[]"));
  EXPECT_EQ(TypeName(doubles->type()), std::string("double[]"));
  EXPECT_EQ(TypeName(strings->type()), std::string("string[]"));
  EXPECT_EQ(booleans->GetBooleanArray(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(doubles->GetDoubleArray(), (std::vector<double>{0.5, -1}));
  EXPECT_EQ(strings->GetStringArray(), (std::vector<std::string>{"", "abc"}));
  EXPECT_TRUE(booleans->IsArray() && doubles->IsArray() && strings->IsArray());
  EXPECT_FALSE(Value::MakeString("abc")->IsArray());
  // An array is refused by the accessor of another array type and also by the one for a single
  // double.
  EXPECT_THROW(doubles->GetBooleanArray(), TypeError);
  EXPECT_THROW(doubles->GetDouble(), TypeError);
  // Three elements at 8 bytes, whatever a boolean takes in memory.
  EXPECT_EQ(booleans->Bytes(), 24u);
  EXPECT_EQ(doubles->Bytes(), 16u);
  // Strings in an array count 8 each plus their length: 8 + 0 and 8 + 3. A single string, below,
  // counts its length alone.
  EXPECT_EQ(strings->Bytes(), 8u + 11u);  // an empty string still counts its 8
  EXPECT_EQ(Value::MakeDoubleArray({})->Bytes(), 0u);
  EXPECT_EQ(Value::MakeString("abc")->Bytes(), 3u);
  EXPECT_EQ(Value::MakeBoolean(true)->Bytes(), 8u);
}

}  // namespace
}  // namespace quendle
