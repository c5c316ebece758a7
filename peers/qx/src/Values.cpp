// Types, and the typed values that command-line arguments stand for.
#include "Wire.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qxcli {
namespace {

using nlohmann::json;
using detail::ArrayOf;
using detail::Quoted;

// Turns the text of a command-line argument into a typed Value, either of a type the caller forces
// or of one read off the text itself. ParseValue is the centre: it uses strict parsers that give
// nothing on a mismatch, then throws UsageError if a type was forced, or falls back to a string if
// none was. InferValue runs it with an entry's type first and without one if that fails. Type
// names go both ways through the one switch in TypeName.
std::optional<double> ParseFiniteNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// Holds only while the enumerators of Type are numbered in the order of Value's alternatives; a
// type added to one must take the same place in the other.
Type TypeOf(const Value& value) { return static_cast<Type>(value.index()); }

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kBoolean: return "boolean";
    case Type::kDouble: return "double";
    case Type::kString: return "string";
    case Type::kBooleanArray: return "boolean[]";
    case Type::kDoubleArray: return "double[]";
    case Type::kStringArray: return "string[]";
  }
  return "?";
}

std::optional<Type> ParseTypeName(std::string_view name) {
  // A type missing from this list is never recognised, even if TypeName has a name for it.
  for (Type t : {Type::kBoolean, Type::kDouble, Type::kString, Type::kBooleanArray, Type::kDoubleArray, Type::kStringArray}) {
    if (TypeName(t) == name) return t;
  }
  return std::nullopt;
}

namespace {

bool IsArrayType(Type type) { return type == Type::kBooleanArray || type == Type::kDoubleArray || type == Type::kStringArray; }

// A JSON array of one type's elements as an array of `type`; the array type its elements give when
// `type` is none (nothing for an empty array then, or for mixed elements). Finite numbers only.
std::optional<Value> ParseArray(std::string_view text, std::optional<Type> type) {
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!parsed.is_array()) return std::nullopt;
  if (!type) {
    if (parsed.empty()) return std::nullopt;
    // The first element alone picks the type, and the steps below refuse the rest if they differ:
    // [1, "a"] picks double[] and fails at "a".
    type = parsed[0].is_boolean() ? Type::kBooleanArray : parsed[0].is_string() ? Type::kStringArray : Type::kDoubleArray;
  }
  // ArrayOf also takes the strings "NaN" and "Infinity" as doubles, because the server writes them
  // so; in an argument they are refused here.
  if (*type == Type::kDoubleArray) {
    for (const json& e : parsed) {
      if (!e.is_number()) return std::nullopt;
    }
  }
  try {
    Value value = ArrayOf(parsed, *type, "");
    if (const auto* doubles = std::get_if<std::vector<double>>(&value)) {
      for (const double d : *doubles) {
        if (!std::isfinite(d)) return std::nullopt;
      }
    }
    return value;
  } catch (const ProtocolError&) {
    return std::nullopt;
  }
}

}  // namespace

Value ParseValue(std::string_view text, std::optional<Type> forced) {
  const bool isTrue = text == "true", isFalse = text == "false";
  // Comes before any parsing, so that a forced string keeps true, 50 or [1] as the text it is.
  if (forced == Type::kString) return std::string(text);
  if (forced && IsArrayType(*forced)) {
    if (std::optional<Value> array = ParseArray(text, forced)) return *array;
    const char* of = forced == Type::kBooleanArray ? "true and false" : forced == Type::kDoubleArray ? "finite numbers" : "strings";
    throw UsageError("a " + std::string(TypeName(*forced)) + " is a JSON array of " + of + " such as " +
                     (forced == Type::kBooleanArray ? "'[true, false]'" : forced == Type::kDoubleArray ? "'[0.5, -1]'" : "'[\"a\", \"b\"]'") +
                     ", not " + Quoted(text));
  }
  if (forced == Type::kBoolean) {
    if (!isTrue && !isFalse) throw UsageError("a boolean is true or false, not " + Quoted(text));
    return isTrue;
  }
  const std::optional<double> number = ParseFiniteNumber(text);
  if (forced == Type::kDouble) {
    if (!number) throw UsageError("a double is a finite decimal number such as 50 or -2.5e3, not " + Quoted(text));
    return *number;
  }
  if (isTrue || isFalse) return isTrue;
  if (number) return *number;
  // An array that cannot be typed, such as [] or [1, "a"], is no error here: it goes on to the
  // last line and becomes a string.
  if (!text.empty() && text.front() == '[') {
    if (std::optional<Value> array = ParseArray(text, std::nullopt)) return *array;
  }
  return std::string(text);
}

Value InferValue(std::string_view text, Type entryType) {
  // For a double entry, 7 gives the number 7, while fast fails as a double and then, parsed
  // freely, becomes a string.
  try {
    return ParseValue(text, entryType);
  } catch (const UsageError&) {
    return ParseValue(text);
  }
}

}  // namespace qxcli
