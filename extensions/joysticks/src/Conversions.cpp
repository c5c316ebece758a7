#include <algorithm>
#include <cmath>

#include "joysticks/Joysticks.h"
#include "orvex/DriverStation.h"

namespace joysticks {

std::string EntryName(int joystick, const char* kind) {
  return "/sim/joysticks/" + std::to_string(joystick) + "/" + kind;
}

std::vector<float> AxesOf(const quendle::Value& value) {
  if (!value.IsDoubleArray()) return {};
  const std::vector<double>& axes = value.GetDoubleArray();
  std::vector<float> out;
  // One allocation a frame: this runs on the dispatcher, on the way from a peer's write to the host.
  out.reserve(std::min<std::size_t>(axes.size(), ORVEX_MAX_JOYSTICK_AXES));
  for (std::size_t i = 0; i < axes.size() && i < ORVEX_MAX_JOYSTICK_AXES; ++i) {
    // A double beyond float's range would be undefined as a float; the setter clamps to -1..1 anyway.
    const double axis = std::isnan(axes[i]) ? axes[i] : std::fmax(-2.0, std::fmin(2.0, axes[i]));
    out.push_back(static_cast<float>(axis));
  }
  return out;
}

Buttons ButtonsOf(const quendle::Value& value) {
  if (!value.IsBooleanArray()) return {};
  const std::vector<bool>& pressed = value.GetBooleanArray();
  Buttons out;
  for (std::size_t i = 0; i < pressed.size() && i < ORVEX_MAX_JOYSTICK_BUTTONS; ++i) {
    if (pressed[i]) out.mask |= uint32_t{1} << i;
    ++out.count;
  }
  return out;
}

std::vector<int16_t> PovsOf(const quendle::Value& value) {
  if (!value.IsDoubleArray()) return {};
  const std::vector<double>& povs = value.GetDoubleArray();
  std::vector<int16_t> out;
  out.reserve(std::min<std::size_t>(povs.size(), ORVEX_MAX_JOYSTICK_POVS));
  for (std::size_t i = 0; i < povs.size() && i < ORVEX_MAX_JOYSTICK_POVS; ++i) {
    const double pov = povs[i];
    const bool angle = pov >= 0 && pov <= 359 && std::trunc(pov) == pov;
    out.push_back(angle ? static_cast<int16_t>(pov) : int16_t{-1});
  }
  return out;
}

}  // namespace joysticks
