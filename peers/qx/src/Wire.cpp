// A value in the wire's JSON form, both ways, and the one message qx sends: a set.
#include "Wire.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace qxcli::detail {
namespace {

using nlohmann::json;

// Converts values between the program's Value and the wire's JSON, and builds the text of a set
// message. DoubleJson and DoubleOf are the two directions for one double, including the names that
// stand for values JSON numbers cannot hold. ValueJson and ArrayOf build on them for whole values,
// and BuildSet wraps ValueJson's result in a message. Reading accepts non-finite doubles, but
// BuildSet refuses to send them.
json DoubleJson(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Whole numbers go out as JSON integers (50): the server writes 50.0, the same number to any JSON
  // reader, and takes either.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Below 2^53 a whole double converts to an integer exactly and fits 64 bits: 50.0 goes out as
  // 50, while 0.5 and 1e300 stay doubles. Negative zero stays one too, because an integer would
  // lose its sign.
  if (std::trunc(d) == d && std::fabs(d) < kExact && !(d == 0 && std::signbit(d))) {
    return static_cast<std::int64_t>(d);
  }
  return d;
}

// A double of an entry as the server writes it: a number, or the name of a value that is not finite.
std::optional<double> DoubleOf(const json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  // Comparing a JSON value of another type with a string is simply false, so null, true or an
  // object falls through to nullopt.
  if (value == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (value == "Infinity") return std::numeric_limits<double>::infinity();
  if (value == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

}  // namespace

json ValueJson(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* booleans = std::get_if<std::vector<bool>>(&value)) return *booleans;
  if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) return *strings;
  if (const auto* doubles = std::get_if<std::vector<double>>(&value)) {
    // Converted one by one so that each element goes through DoubleJson: 50.0 and NaN become
    // [50,"NaN"].
    json out = json::array();
    for (const double d : *doubles) out.push_back(DoubleJson(d));
    return out;
  }
  // Only double is left here; an alternative added to Value without a branch above would make
  // std::get throw.
  return DoubleJson(std::get<double>(value));
}

std::string JsonTypeName(const json& j) { return j.is_null() ? "null" : j.type_name(); }

Value ArrayOf(const json& value, Type type, const std::string& where) {
  if (!value.is_array()) throw ProtocolError(where + ": a " + std::string(TypeName(type)) + "'s value must be an array, not " + JsonTypeName(value));
  // Messages count elements from 1: [true, 1] read as a boolean[] fails at i = 1 and is reported
  // as element 2.
  const auto wrong = [&](std::size_t i, const char* what) {
    return ProtocolError(where + ": element " + std::to_string(i + 1) + " of a " + std::string(TypeName(type)) + " must be " + what);
  };
  if (type == Type::kBooleanArray) {
    std::vector<bool> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) throw wrong(i, "true or false");
      out.push_back(value[i].get<bool>());
    }
    return out;
  }
  if (type == Type::kStringArray) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) throw wrong(i, "a string");
      out.push_back(value[i].get<std::string>());
    }
    return out;
  }
  // Reached for any type other than boolean[] and string[], so the caller must pass an array type:
  // a scalar one would be read as doubles.
  std::vector<double> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::optional<double> d = DoubleOf(value[i]);
    if (!d) throw wrong(i, "a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
    out.push_back(*d);
  }
  return out;
}

}  // namespace qxcli::detail

namespace qxcli {

using nlohmann::json;
using detail::ValueJson;

std::string BuildSet(const Entry& entry, std::int64_t id, bool retype) {
  // Checked before ValueJson, which would turn NaN into the string "NaN" without complaint.
  if (const double* d = std::get_if<double>(&entry.value); d && !std::isfinite(*d)) {
    throw std::invalid_argument("a set carries finite numbers only");
  }
  if (const auto* doubles = std::get_if<std::vector<double>>(&entry.value)) {
    for (const double d : *doubles) {
      if (!std::isfinite(d)) throw std::invalid_argument("a set carries finite numbers only");
    }
  }
  json j = json::object();
  j["kind"] = "set";
  j["name"] = entry.name;
  j["value"] = ValueJson(entry.value);
  j["id"] = id;
  // Left out when false, so a plain set carries no such field.
  if (retype) j["retype"] = true;
  try {
    // Storing a string in the JSON object does not check its bytes; dump does, and throws
    // type_error for text that is not UTF-8.
    return j.dump();
  } catch (const json::type_error&) {
    throw UsageError("the name and the value must be UTF-8 text");
  }
}

}  // namespace qxcli
