#include "ValueText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex::recorder::detail {
namespace {

// nlohmann's own shortest writer, so that the text is the dump's to the byte.
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append(R"("NaN")");
  } else if (std::isinf(d)) {
    out.append(d > 0 ? R"("Infinity")" : R"("-Infinity")");
  } else {
    std::array<char, 64> text;
    out.append(text.data(), nlohmann::detail::to_chars(text.data(), text.data() + text.size(), d));
  }
}

// Printable ASCII without a quote or a backslash as it is (names, most text); anything else through
// nlohmann, for its escapes and its U+FFFD.
void AppendString(std::string& out, std::string_view text) {
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

template <class Elements, class Append>
void AppendList(std::string& out, const Elements& elements, Append append) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : elements) {
    if (!std::exchange(first, false)) out.push_back(',');
    append(element);
  }
  out.push_back(']');
}

void AppendBoolean(std::string& out, bool b) { out.append(b ? "true" : "false"); }

}  // namespace

void AppendValueJson(std::string& out, const quendle::Value& value) {
  const auto boolean = [&out](bool b) { AppendBoolean(out, b); };
  const auto number = [&out](double d) { AppendDouble(out, d); };
  const auto text = [&out](const std::string& s) { AppendString(out, s); };
  switch (value.type()) {
    case QX_BOOLEAN: return boolean(value.GetBoolean());
    case QX_DOUBLE: return number(value.GetDouble());
    case QX_STRING: return text(value.GetString());
    case QX_BOOLEAN_ARRAY: return AppendList(out, value.GetBooleanArray(), boolean);
    case QX_DOUBLE_ARRAY: return AppendList(out, value.GetDoubleArray(), number);
    case QX_STRING_ARRAY: return AppendList(out, value.GetStringArray(), text);
    case QX_UNASSIGNED: break;
  }
  out.append("null");
}

std::string ValueJson(const quendle::Value& value) {
  std::string out;
  AppendValueJson(out, value);
  return out;
}

std::optional<std::string> JoysticksJson(const ORVEX_DriverStationRecord& record) {
  const auto inUse = [](const ORVEX_JoystickState& j) { return j.axisCount != 0 || j.buttonCount != 0 || j.povCount != 0; };
  if (std::none_of(std::begin(record.joysticks), std::end(record.joysticks), inUse)) return std::nullopt;
  std::string out = R"({"joysticks":[)";
  bool first = true;
  for (int i = 0; i < ORVEX_MAX_JOYSTICKS; ++i) {
    const ORVEX_JoystickState& j = record.joysticks[i];
    if (!inUse(j)) continue;
    if (!std::exchange(first, false)) out.push_back(',');
    out.append(R"({"axes":[)");
    for (int a = 0; a < std::clamp(j.axisCount, 0, ORVEX_MAX_JOYSTICK_AXES); ++a) {
      if (a > 0) out.push_back(',');
      AppendDouble(out, j.axes[a]);
    }
    out.append(R"(],"buttons":[)");
    for (int b = 0; b < std::clamp(j.buttonCount, 0, ORVEX_MAX_JOYSTICK_BUTTONS); ++b) {
      if (b > 0) out.push_back(',');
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
