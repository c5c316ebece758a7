/*
 * Builds JSON by appending to one string: a value goes whole to quendle's text routine, while
 * joystick state is put together field by field, with only its axes passed to that library.
 */
#include "ValueText.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "quendle/ValueText.h"

namespace orvex::recorder::detail {
namespace {

void AppendBoolean(std::string& out, bool b) { out.append(b ? "true" : "false"); }

}  // namespace

std::string ValueJson(const quendle::Value& value) {
  std::string out;
  quendle::AppendValueText(out, value);
  return out;
}

std::optional<std::string> JoysticksJson(const ORVEX_DriverStationRecord& record) {
  const auto inUse = [](const ORVEX_JoystickState& j) { return j.axisCount != 0 || j.buttonCount != 0 || j.povCount != 0; };
  if (std::none_of(std::begin(record.joysticks), std::end(record.joysticks), inUse)) return std::nullopt;
  std::string out = R"({"joysticks":[)";
  bool first = true;
  for (int i = 0; i < ORVEX_MAX_JOYSTICKS; ++i) {
    const ORVEX_JoystickState& j = record.joysticks[i];
    // Unused slots leave no placeholder, so "index" keeps the slot number: with slots 0 and 2 in
    // use, the array holds two objects, with index 0 and 2.
    if (!inUse(j)) continue;
    if (!std::exchange(first, false)) out.push_back(',');
    out.append(R"({"axes":[)");
    // A negative count becomes 0 and one too large is cut to the array's size, which keeps the
    // index in bounds.
    for (int a = 0; a < std::clamp(j.axisCount, 0, ORVEX_MAX_JOYSTICK_AXES); ++a) {
      if (a > 0) out.push_back(',');
      quendle::AppendDoubleText(out, j.axes[a]);
    }
    out.append(R"(],"buttons":[)");
    for (int b = 0; b < std::clamp(j.buttonCount, 0, ORVEX_MAX_JOYSTICK_BUTTONS); ++b) {
      if (b > 0) out.push_back(',');
      // Lowest bit first: buttons 5 with a count of 3 gives true,false,true.
      AppendBoolean(out, ((j.buttons >> b) & 1u) != 0);
    }
    out.append(R"(],"index":)").append(std::to_string(i)).append(R"(,"povs":[)");
    for (int p = 0; p < std::clamp(j.povCount, 0, ORVEX_MAX_JOYSTICK_POVS); ++p) {
      if (p > 0) out.push_back(',');
      out.append(std::to_string(j.povs[p]));
    }
    out.append("]}");
  }
  out.append("]}");
  return out;
}

}  // namespace orvex::recorder::detail
