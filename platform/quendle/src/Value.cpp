#include <cmath>
#include <string>
#include <utility>

#include "quendle/Quendle.h"

namespace quendle {
namespace {

[[noreturn]] void ThrowWrongType(QX_Type actual, QX_Type wanted) {
  const char* a = TypeName(actual);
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
  }
  return "unknown type";
}

Value::Value(QX_Type type, int64_t time, std::variant<std::monostate, bool, double, std::string> data)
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

bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  if (type_ == QX_DOUBLE) {
    const double a = std::get<double>(data_);
    const double b = std::get<double>(other.data_);
    return a == b || (std::isnan(a) && std::isnan(b));
  }
  return data_ == other.data_;
}

}  // namespace quendle
