// The joysticks of the driver-station record: what the three setters store of what they are given, and
// that a joystick's change wakes the readers of changes like any other field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvex/DriverStation.h"
#include "orvex/DriverStationRecord.h"

namespace {

// Copies the whole record and returns one joystick by value, so later setter calls don't alter a
// result already taken. The index is not checked and must be below ORVEX_MAX_JOYSTICKS.
ORVEX_JoystickState Joystick(int32_t index) {
  ORVEX_DriverStationRecord record;
  ORVEX_GetDriverStationRecord(&record);
  return record.joysticks[index];
}

// Takes the full array rather than the first axisCount entries, so a comparison also shows whether
// the entries past the count were cleared.
std::vector<float> Axes(const ORVEX_JoystickState& j) { return {j.axes, j.axes + ORVEX_MAX_JOYSTICK_AXES}; }
std::vector<int16_t> Povs(const ORVEX_JoystickState& j) { return {j.povs, j.povs + ORVEX_MAX_JOYSTICK_POVS}; }

// Twelve entries: `given` first, the rest `rest`.
template <typename T>
std::vector<T> Padded(std::vector<T> given, T rest) {
  // The 12 has to equal ORVEX_MAX_JOYSTICK_AXES and ORVEX_MAX_JOYSTICK_POVS, because Axes and Povs
  // return that many entries and vectors of different length never compare equal.
  given.resize(12, rest);
  return given;
}

}  // namespace

TEST(JoystickRecord, StartsNeutralAndUnused) {
  ORVEX_DriverStationRecord record;
  ORVEX_GetDriverStationRecord(&record);
  // No other test of this binary sets joystick 4.
  for (const int32_t j : {4}) {
    EXPECT_EQ(record.joysticks[j].axisCount, 0);
    EXPECT_EQ(record.joysticks[j].buttonCount, 0);
    EXPECT_EQ(record.joysticks[j].povCount, 0);
    EXPECT_EQ(record.joysticks[j].buttons, 0u);
    EXPECT_EQ(Axes(record.joysticks[j]), Padded<float>({}, 0));
    // An unused hat rests at -1, since 0 is a valid direction.
    EXPECT_EQ(Povs(record.joysticks[j]), Padded<int16_t>({}, -1));
  }
}

TEST(JoystickRecord, AxesAreClampedAndNaNIsCentred) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The first six cover the cases: 0.5 and -0.25 are stored as given, -1.5 and -inf become -1, 2
  // becomes 1 and NaN becomes 0.
  const float axes[13] = {0.5f, -1.5f, 2.0f, nan, -inf, -0.25f, 1, -1, 0, 0.125f, 0.75f, -0.75f, 0.9f};
  ORVEX_SetJoystickAxes(1, axes, 6);
  ORVEX_JoystickState j = Joystick(1);
  EXPECT_EQ(j.axisCount, 6);
  EXPECT_EQ(Axes(j), Padded<float>({0.5f, -1, 1, 0, -1, -0.25f}, 0));

  // A count past 12 is clamped (the 13th is never read); fewer than before clears the ones after.
  ORVEX_SetJoystickAxes(1, axes, 40);
  EXPECT_EQ(Joystick(1).axisCount, 12);
  // Twelve axes are held at this point, so setting one has to bring the other eleven back to 0.
  ORVEX_SetJoystickAxes(1, axes, 1);
  EXPECT_EQ(Axes(Joystick(1)), Padded<float>({0.5f}, 0));
  ORVEX_SetJoystickAxes(1, axes, -3);
  EXPECT_EQ(Joystick(1).axisCount, 0);
  // A null array counts as no axes, even with a count of 4.
  ORVEX_SetJoystickAxes(1, nullptr, 4);
  EXPECT_EQ(Joystick(1).axisCount, 0);
}

TEST(JoystickRecord, ButtonsPastTheCountAreCleared) {
  struct Case {
    uint32_t given;
    int32_t count;
    uint32_t stored;
    int32_t storedCount;
  };
  // Bits at or above the count are dropped: 0b10110110 with count 4 keeps 0b0110, and 0x80000001
  // with count 31 loses its top bit and leaves 1. Counts of 32 and more need their own rows
  // because shifting a 32-bit value by 32 is undefined in C++.
  for (const Case& c : {Case{0xffffffffu, 32, 0xffffffffu, 32}, Case{0xffffffffu, 40, 0xffffffffu, 32},
                        Case{0b1011'0110u, 4, 0b0110u, 4}, Case{0xffu, 0, 0, 0}, Case{0xffu, -1, 0, 0},
                        Case{0x8000'0001u, 31, 1, 31}}) {
    SCOPED_TRACE(testing::Message() << c.given << " count " << c.count);
    ORVEX_SetJoystickButtons(2, c.given, c.count);
    EXPECT_EQ(Joystick(2).buttons, c.stored);
    EXPECT_EQ(Joystick(2).buttonCount, c.storedCount);
  }
}

TEST(JoystickRecord, PovsOutsideTheCircleAreCentred) {
  const int16_t povs[5] = {0, 359, 360, -2, 90};
  ORVEX_SetJoystickPOVs(3, povs, 5);
  // An entry out of range is centred in its place but still counted, so 360 and -2 leave the count
  // at 5 and 90 stays at index 4.
  EXPECT_EQ(Joystick(3).povCount, 5);
  EXPECT_EQ(Povs(Joystick(3)), Padded<int16_t>({0, 359, -1, -1, 90}, -1));
  ORVEX_SetJoystickPOVs(3, povs, 2);
  EXPECT_EQ(Povs(Joystick(3)), Padded<int16_t>({0, 359}, -1));
}

TEST(JoystickRecord, AJoystickOutsideZeroToFiveIsIgnored) {
  // The record is shared by the whole process and other tests may have set joysticks already, so
  // the check compares with a copy taken beforehand instead of with neutral values.
  ORVEX_DriverStationRecord before;
  ORVEX_GetDriverStationRecord(&before);
  const float axes[1] = {1};
  const int16_t povs[1] = {90};
  for (const int32_t j : {-1, 6, 1000}) {
    ORVEX_SetJoystickAxes(j, axes, 1);
    ORVEX_SetJoystickButtons(j, 1, 1);
    ORVEX_SetJoystickPOVs(j, povs, 1);
  }
  ORVEX_DriverStationRecord after;
  ORVEX_GetDriverStationRecord(&after);
  for (int j = 0; j < ORVEX_MAX_JOYSTICKS; ++j) {
    EXPECT_EQ(Axes(after.joysticks[j]), Axes(before.joysticks[j]));
    EXPECT_EQ(after.joysticks[j].buttons, before.joysticks[j].buttons);
    EXPECT_EQ(Povs(after.joysticks[j]), Povs(before.joysticks[j]));
  }
}

// A frame of the same values announced again changes nothing; a moved axis, a pressed button or a
// turned hat is a change.
TEST(JoystickRecord, AMovedJoystickIsAChangeAndTheSameFrameIsNot) {
  const float axes[2] = {0.25f, -0.5f};
  const int16_t povs[1] = {180};
  ORVEX_SetJoystickAxes(0, axes, 2);
  ORVEX_SetJoystickButtons(0, 0b10, 3);
  ORVEX_SetJoystickPOVs(0, povs, 1);
  ORVEX_NotifyDriverStationNewData();
  ORVEX_DriverStationRecord seen;
  ORVEX_GetDriverStationRecord(&seen);

  ORVEX_SetJoystickAxes(0, axes, 2);
  ORVEX_SetJoystickButtons(0, 0b10, 3);
  ORVEX_SetJoystickPOVs(0, povs, 1);
  ORVEX_NotifyDriverStationNewData();
  ORVEX_DriverStationRecord got;
  // The values equal those in seen, so even after a second announcement the wait reports no
  // change.
  EXPECT_EQ(ORVEX_WaitForDriverStationChange(&seen, 0, &got), 0);

  // Static, so that the lambdas below can use the arrays without capturing them; a lambda with a
  // capture doesn't convert to a plain function pointer.
  static const float moved[2] = {0.25f, -0.75f};
  static const int16_t turned[1] = {270};
  for (const auto& change : std::vector<void (*)()>{
           [] { ORVEX_SetJoystickAxes(0, moved, 2); }, [] { ORVEX_SetJoystickButtons(0, 0b11, 3); },
           [] { ORVEX_SetJoystickPOVs(0, turned, 1); }, [] { ORVEX_SetJoystickButtons(0, 0b11, 4); }}) {
    // Read again on each turn, so that every change is measured against the one before it. The
    // last one keeps the bits 0b11 and raises just the button count from 3 to 4, which must count
    // as a change too.
    ORVEX_GetDriverStationRecord(&seen);
    change();
    ORVEX_NotifyDriverStationNewData();
    EXPECT_EQ(ORVEX_WaitForDriverStationChange(&seen, 10000, &got), 1);
    EXPECT_EQ(got.changeCount, seen.changeCount + 1);
  }
  // The four changes add up, which shows that each setter leaves the other fields of the joystick
  // as they were.
  EXPECT_EQ(got.joysticks[0].axes[1], -0.75f);
  EXPECT_EQ(got.joysticks[0].buttons, 0b11u);
  EXPECT_EQ(got.joysticks[0].buttonCount, 4);
  EXPECT_EQ(got.joysticks[0].povs[0], 270);
}
