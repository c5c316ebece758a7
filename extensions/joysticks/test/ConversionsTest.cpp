// What a value of each joystick entry becomes for the host's setters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "joysticks/Joysticks.h"

namespace joysticks {
namespace {

using quendle::Value;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Conversions, AxesAreTheFirstTwelveDoublesAsFloats) {
  EXPECT_EQ(AxesOf(*Value::MakeDoubleArray({0.5, -1, 0})), (std::vector<float>{0.5f, -1, 0}));
  // Twenty values go in and the loop stops at 12; 0.25 is exact in a float, so plain equality
  // holds.
  EXPECT_EQ(AxesOf(*Value::MakeDoubleArray(std::vector<double>(20, 0.25))), std::vector<float>(12, 0.25f));
  // Out of float's range is kept out of range (the setter clamps it), never undefined.
  EXPECT_EQ(AxesOf(*Value::MakeDoubleArray({1e300, -kInf})), (std::vector<float>{2, -2}));
  // NaN equals nothing, itself included, hence isnan. AxesOf passes it around the clamp, where
  // fmin(2.0, NaN) would give 2.0, a full deflection.
  EXPECT_TRUE(std::isnan(AxesOf(*Value::MakeDoubleArray({kNaN}))[0]));
  for (const auto& other : {Value::MakeBooleanArray({true}), Value::MakeDouble(1), Value::MakeStringArray({"1"})}) {
    EXPECT_TRUE(AxesOf(*other).empty()) << quendle::TypeName(other->type());
  }
}

TEST(Conversions, ButtonsAreABitMaskButtonOneFirst) {
  // The count is the array's length, not the number pressed: bits 0 and 2 are set, yet it is 3.
  EXPECT_EQ(ButtonsOf(*Value::MakeBooleanArray({true, false, true})), (Buttons{0b101, 3}));
  EXPECT_EQ(ButtonsOf(*Value::MakeBooleanArray({})), (Buttons{0, 0}));
  std::vector<bool> many(40, true);
  // Stopping at 32 also keeps the shift defined, as a uint32_t cannot be shifted by 32 or more.
  EXPECT_EQ(ButtonsOf(*Value::MakeBooleanArray(many)), (Buttons{0xffffffffu, 32}));
  EXPECT_EQ(ButtonsOf(*Value::MakeDoubleArray({1, 1})), (Buttons{0, 0}));
}

TEST(Conversions, PovsAreWholeDegreesOrCentred) {
  // 45.5 fails the trunc test, NaN every comparison; 1e9 is turned away before a cast int16_t
  // could not hold.
  EXPECT_EQ(PovsOf(*Value::MakeDoubleArray({0, 90, 359, -1, 360, 45.5, -90, kNaN, kInf, 1e9})),
            (std::vector<int16_t>{0, 90, 359, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(PovsOf(*Value::MakeDoubleArray(std::vector<double>(13, 180))).size(), 12u);
  EXPECT_TRUE(PovsOf(*Value::MakeString("90")).empty());
}

}  // namespace
}  // namespace joysticks
