/*
 * Builds typed values, hands their contents back and compares them. Each Make function stores a
 * type tag together with the matching alternative of the variant data_, and the other methods pick
 * the alternative by that tag, so the two must stay in step. A getter checks the tag first and
 * throws TypeError on a mismatch instead of converting. Bytes() is the size that ValueBytes in
 * Store.h reports for the entry table.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "quendle/Quendle.h"

namespace quendle {
namespace {

[[noreturn]] void ThrowWrongType(QX_Type actual, QX_Type wanted) {
  const char* a = TypeName(actual);
  // "unassigned" takes no article: "value is unassigned, not a double", but "value is a string,
  // not a double".
  const char* article = actual == QX_UNASSIGNED ? "" : "a ";
  throw TypeError(std::string("value is ") + article + a + ", not a " + TypeName(wanted));
}

}  // namespace

const char* TypeName(QX_Type type) {
  switch (type) {
    case QX_UNASSIGNED: return "unassigned";
    case QX_BOOLEAN: return "boolean";
    case QX_DOUBLE: return "double";
    case QX_STRING: return "string";
    case QX_BOOLEAN_ARRAY: return "boolean[]";
    case QX_DOUBLE_ARRAY: return "double[]";
    case QX_STRING_ARRAY: return "string[]";
  }
  // Reached only by a number that matches no case above, so the result is never null.
  return "unknown type";
}

// Does not check that `data` holds the alternative that `type` stands for; the Make functions pair
// them correctly.
Value::Value(QX_Type type, int64_t time, Data data)
    : type_(type), time_(time), data_(std::move(data)) {}

// The constructor is private, hence no make_shared.
std::shared_ptr<Value> Value::MakeBoolean(bool value, int64_t time) {
  return std::shared_ptr<Value>(new Value(QX_BOOLEAN, time, value));
}

std::shared_ptr<Value> Value::MakeDouble(double value, int64_t time) {
  return std::shared_ptr<Value>(new Value(QX_DOUBLE, time, value));
}

std::shared_ptr<Value> Value::MakeString(std::string value, int64_t time) {
  return std::shared_ptr<Value>(new Value(QX_STRING, time, std::move(value)));
}

std::shared_ptr<Value> Value::MakeBooleanArray(std::vector<bool> value, int64_t time) {
  return std::shared_ptr<Value>(new Value(QX_BOOLEAN_ARRAY, time, std::move(value)));
}

std::shared_ptr<Value> Value::MakeDoubleArray(std::vector<double> value, int64_t time) {
  return std::shared_ptr<Value>(new Value(QX_DOUBLE_ARRAY, time, std::move(value)));
}

std::shared_ptr<Value> Value::MakeStringArray(std::vector<std::string> value, int64_t time) {
  return std::shared_ptr<Value>(new Value(QX_STRING_ARRAY, time, std::move(value)));
}

// A scalar gives 0, not 1, the same as an empty array.
std::size_t Value::ArraySize() const {
  switch (type_) {
    case QX_BOOLEAN_ARRAY: return std::get<std::vector<bool>>(data_).size();
    case QX_DOUBLE_ARRAY: return std::get<std::vector<double>>(data_).size();
    case QX_STRING_ARRAY: return std::get<std::vector<std::string>>(data_).size();
    default: return 0;
  }
}

std::size_t Value::Bytes() const {
  switch (type_) {
    case QX_UNASSIGNED:
      return 0;
    case QX_STRING:
      return GetString().size();
    case QX_BOOLEAN_ARRAY:
    case QX_DOUBLE_ARRAY:
      // Booleans count as much as doubles: with 8-byte doubles, three of either count 24, however
      // vector<bool> stores them.
      return sizeof(double) * ArraySize();
    case QX_STRING_ARRAY: {
      std::size_t bytes = 0;
      // With 8-byte doubles, {"ab", ""} counts (8 + 2) + (8 + 0) = 18, so empty strings still add
      // to the size.
      for (const std::string& s : GetStringArray()) bytes += sizeof(double) + s.size();
      return bytes;
    }
    default:
      return sizeof(double);
  }
}

bool Value::GetBoolean() const {
  if (type_ != QX_BOOLEAN) ThrowWrongType(type_, QX_BOOLEAN);
  return std::get<bool>(data_);
}

double Value::GetDouble() const {
  if (type_ != QX_DOUBLE) ThrowWrongType(type_, QX_DOUBLE);
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  if (type_ != QX_STRING) ThrowWrongType(type_, QX_STRING);
  return std::get<std::string>(data_);
}

const std::vector<bool>& Value::GetBooleanArray() const {
  if (type_ != QX_BOOLEAN_ARRAY) ThrowWrongType(type_, QX_BOOLEAN_ARRAY);
  return std::get<std::vector<bool>>(data_);
}

const std::vector<double>& Value::GetDoubleArray() const {
  if (type_ != QX_DOUBLE_ARRAY) ThrowWrongType(type_, QX_DOUBLE_ARRAY);
  return std::get<std::vector<double>>(data_);
}

const std::vector<std::string>& Value::GetStringArray() const {
  if (type_ != QX_STRING_ARRAY) ThrowWrongType(type_, QX_STRING_ARRAY);
  return std::get<std::vector<std::string>>(data_);
}

namespace {

// With == alone a value holding NaN would not equal its own copy. 0.0 and -0.0 are equal here.
bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// time_ is left out, so the same content with two different times compares equal.
bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  if (type_ == QX_DOUBLE) return SameDouble(std::get<double>(data_), std::get<double>(other.data_));
  if (type_ == QX_DOUBLE_ARRAY) {
    const auto& a = std::get<std::vector<double>>(data_);
    const auto& b = std::get<std::vector<double>>(other.data_);
    // Given both ends, std::equal also compares the lengths: {1} and {1, 2} differ, and neither
    // array is read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameDouble);
  }
  return data_ == other.data_;
}

}  // namespace quendle
