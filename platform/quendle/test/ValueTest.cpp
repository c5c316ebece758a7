#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "quendle/Quendle.h"

namespace quendle {
namespace {

TEST(Value, AccessorsRequireTheirType) {
  const std::shared_ptr<Value> values[] = {Value::MakeBoolean(true), Value::MakeDouble(2.5),
                                           Value::MakeString("on"), std::make_shared<Value>()};
  for (const auto& value : values) {
    SCOPED_TRACE(TypeName(value->type()));
    const std::string article = value->type() == QX_UNASSIGNED ? "" : "a ";
    const auto expectRefusal = [&](auto access, QX_Type wanted) {
      if (value->type() == wanted) return;
      try {
        access();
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*c.a == *c.b, c.equal);
    EXPECT_EQ(*c.b == *c.a, c.equal);
  }
  EXPECT_EQ(Value::MakeDouble(1, 42)->time(), 42);
}

}  // namespace
}  // namespace quendle
