#include "quendle/ValueText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace quendle {

void AppendStringText(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or a backslash as it is (every name a peer writes, most strings);
  // anything else through nlohmann, for its escapes and its U+FFFD.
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

void AppendDoubleText(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append(R"("NaN")");
  } else if (std::isinf(d)) {
    out.append(d > 0 ? R"("Infinity")" : R"("-Infinity")");
  } else {
    // The serializer's own function, so that the text is the dump's to the byte.
    std::array<char, 64> text;
    out.append(text.data(), nlohmann::detail::to_chars(text.data(), text.data() + text.size(), d));
  }
}

void AppendValueText(std::string& out, const Value& value) {
  const auto list = [&out](const auto& elements, auto append) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : elements) {
      if (!std::exchange(first, false)) out.push_back(',');
      append(element);
    }
    out.push_back(']');
  };
  const auto boolean = [&out](bool b) { out.append(b ? "true" : "false"); };
  const auto number = [&out](double d) { AppendDoubleText(out, d); };
  const auto text = [&out](const std::string& s) { AppendStringText(out, s); };
  switch (value.type()) {
    case QX_BOOLEAN: return boolean(value.GetBoolean());
    case QX_DOUBLE: return number(value.GetDouble());
    case QX_STRING: return text(value.GetString());
    case QX_BOOLEAN_ARRAY: return list(value.GetBooleanArray(), boolean);
    case QX_DOUBLE_ARRAY: return list(value.GetDoubleArray(), number);
    case QX_STRING_ARRAY: return list(value.GetStringArray(), text);
    case QX_UNASSIGNED: break;
  }
  out.append("null");
}

}  // namespace quendle
