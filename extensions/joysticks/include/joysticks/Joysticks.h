// The joystick extension (libdsqx_joysticks.so): the table entries through which peers hand the host
// their drivers' joysticks, and how a value of each becomes what the host's joystick setters take.
//
// Entries, for joystick N of 0 to 5 (docs/protocol.md):
//   "/sim/joysticks/N/axes"     double[]   up to 12 axes, -1 to 1
//   "/sim/joysticks/N/buttons"  boolean[]  up to 32 buttons, button 1 first, true while pressed
//   "/sim/joysticks/N/povs"     double[]   up to 12 POV hats: -1 centred, else 0 to 359 degrees
//   "/sim/joysticks/N/name"     string     the device's name, for people; the host is not told it
// Each write of axes, buttons or POVs reaches the host as one call of its setter, followed by
// ORVEX_NotifyDriverStationNewData: a joystick frame is one write of one array, so the robot never sees
// part of an array. A frame that changes axes and buttons together is two writes: the robot may see the
// new axes with the old buttons for one read, never half of either.
//
// Threads: the conversions are pure; ORVEX_InitExtension runs on the host's main thread, the listeners on
// the table's dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quendle/Quendle.h"

namespace joysticks {

inline constexpr int kJoysticks = 6;

/// "/sim/joysticks/N/" + kind, kind being "axes", "buttons", "povs" or "name".
std::string EntryName(int joystick, const char* kind);

/// The axes of a double[] (what is past 12 is left out), each as a float; what the setter clamps is
/// left to it. Empty for any other type: peers may write any type there, and we take only the one we
/// publish.
std::vector<float> AxesOf(const quendle::Value& value);

struct Buttons {
  uint32_t mask = 0;  ///< bit i is button i + 1
  int32_t count = 0;
  bool operator==(const Buttons&) const = default;
};
/// The buttons of a boolean[] (at most 32); none for any other type.
Buttons ButtonsOf(const quendle::Value& value);

/// The POV hats of a double[] (at most 12): a whole number of degrees from 0 to 359, or -1 for anything
/// else (centred, or no angle the host can store). Empty for any other type.
std::vector<int16_t> PovsOf(const quendle::Value& value);

}  // namespace joysticks
