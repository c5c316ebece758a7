// Entries, values and log lines as qx prints them, with text from the network made safe for a terminal.
#include "Wire.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace qxcli {
namespace {

using nlohmann::json;
using detail::ValueJson;

// std::to_chars writes the shortest decimal text that reads back as the same double, whatever the
// locale: 50.0 prints as 50 and 0.1 as 0.1. It adds no NUL, so the string is built from the range
// up to `end`.
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

template <typename T, typename Format>
std::string FormatArray(const std::vector<T>& elements, Format format) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += format(elements[i]);
  }
  return out + "]";
}

}  // namespace

std::string FormatValue(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* booleans = std::get_if<std::vector<bool>>(&value)) {
    return FormatArray(*booleans, [](bool b) { return std::string(b ? "true" : "false"); });
  }
  if (const auto* doubles = std::get_if<std::vector<double>>(&value)) return FormatArray(*doubles, FormatDouble);
  if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) {
    // Elements are dumped as JSON strings, so a comma or quote inside one cannot pass for the
    // array's own punctuation. Bytes that are not UTF-8 are replaced, where dump's default would
    // throw.
    return FormatArray(*strings, [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); });
  }
  return FormatDouble(std::get<double>(value));
}

// Works byte by byte. ESC (0x1b) becomes the four characters \x1b, and a backslash already in the
// text is doubled, so the two cannot be confused in the output.
std::string EscapeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls, which some terminals obey like ESC sequences.
      hex(c);
      // The ++i consumes the pair's second byte as well: U+0085, bytes c2 85, gives \xc2\x85 once
      // and the loop goes on after it.
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Name and value are escaped, so the two tabs added here are the only raw ones and the line splits
// into exactly three fields.
std::string FormatLine(const Entry& entry) {
  std::string line = EscapeText(entry.name);
  line += '\t';
  line += TypeName(TypeOf(entry.value));
  line += '\t';
  line += EscapeText(FormatValue(entry.value));
  return line;
}

std::string FormatJson(const Entry& entry) {
  json j = json::object();
  j["name"] = entry.name;
  j["type"] = TypeName(TypeOf(entry.value));
  j["value"] = ValueJson(entry.value);
  return j.dump();
}

std::string FormatLogLine(const LogLine& line) {
  // Floor division, so that times before 1970 keep their milliseconds positive.
  std::int64_t seconds = line.time / 1000;
  std::int64_t millis = line.time % 1000;
  // A time of -1500 divides to -1 s and -500 ms, and becomes -2 s and +500 ms here.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char stamp[64];
  // A time whose year does not fit a std::tm makes localtime_r return null; the line then starts
  // with the raw milliseconds instead of a date.
  if (localtime_r(&t, &local) && std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) > 0) {
    char withMillis[80];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03d", stamp, static_cast<int>(millis));
    return withMillis + (" " + EscapeText(line.text));
  }
  return std::to_string(line.time) + " " + EscapeText(line.text);
}

std::string FormatLogJson(const LogLine& line) {
  // ordered_json keeps time ahead of text; plain json sorts its keys and would put text first.
  return nlohmann::ordered_json{{"time", line.time}, {"text", line.text}}.dump(-1, ' ', false,
                                                                             json::error_handler_t::replace);
}

namespace detail {

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of "\"" + std::string.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += EscapeText(text);
  quoted += '"';
  return quoted;
}

}  // namespace detail

}  // namespace qxcli
