// Reading what peers send (quendle/src/server/Protocol.h); what the server writes is in ServerMessages.cpp.
#include "Protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "PlainJson.h"

namespace quendle::detail {
namespace {

using nlohmann::json;

// A peer's own text quoted back in an error, cut short so that errors stay small.
std::string Quote(std::string_view text) {
  constexpr std::size_t kMax = 64;
  const bool cut = text.size() > kMax;
  std::string quoted = json(std::string(text.substr(0, kMax))).dump(-1, ' ', false, json::error_handler_t::replace);
  if (cut) quoted += "...";
  return quoted;
}

// A peer's text cut short, for an error message.
std::string Cut(std::string_view text) {
  constexpr std::size_t kMax = 64;
  return text.size() > kMax ? std::string(text.substr(0, kMax)) + "..." : std::string(text);
}

// nlohmann's messages start with "[json.exception.parse_error.101] ", which says nothing to a peer.
std::string ParseErrorText(const json::exception& e) {
  std::string_view what = e.what();
  if (const auto end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// A member of a peer's message as read: its JSON type (discarded while absent) and, for a scalar, its value.
struct Member {
  json::value_t type = json::value_t::discarded;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double number = 0;
  std::string text;
  // An array's elements, while it is read: their JSON type (discarded while none), how many there are, and
  // those of the first `maxElements` (the rest are counted only). `problem` says why the elements cannot
  // be one array value (another type after the first, a null, an object or an array inside).
  json::value_t elementType = json::value_t::discarded;
  std::size_t elements = 0;
  std::vector<bool> booleans;
  std::vector<double> numbers;
  std::vector<std::string> texts;
  std::string problem;

  bool present() const { return type != json::value_t::discarded; }
  bool isNumber() const {
    return type == json::value_t::number_integer || type == json::value_t::number_unsigned ||
           type == json::value_t::number_float;
  }
  double AsDouble() const {
    if (type == json::value_t::number_integer) return static_cast<double>(integer);
    if (type == json::value_t::number_unsigned) return static_cast<double>(unsignedInteger);
    return number;
  }
};

// nlohmann's name for a JSON type ("object", "number", ...), as a parsed value of it says.
std::string TypeText(json::value_t type) { return json(type).type_name(); }

// Reads a peer's message in one pass without building the document (a set is read on every write): the
// type of the top-level value and the members the protocol knows. A later duplicate wins, as it does in a
// parsed object; what is nested deeper is only checked to be JSON.
class TopLevel final : public nlohmann::json_sax<json> {
 public:
  json::value_t root = json::value_t::discarded;
  Member id, kind, name, value, retype, role, prefix, period;
  std::string error;        // why the text is not JSON, once parsing failed
  bool outOfRange = false;  // it failed on a number too large for a double

  explicit TopLevel(std::size_t maxElements) : maxElements_(maxElements) {}

  bool null() override {
    if (Member* a = Element(json::value_t::null)) a->problem = "an array's elements may not be null";
    return Take(json::value_t::null), true;
  }
  bool boolean(bool v) override {
    if (Member* a = Element(json::value_t::boolean)) a->booleans.push_back(v);
    if (Member* m = Take(json::value_t::boolean)) m->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    if (Member* a = Element(json::value_t::number_float)) a->numbers.push_back(static_cast<double>(v));
    if (Member* m = Take(json::value_t::number_integer)) m->integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (Member* a = Element(json::value_t::number_float)) a->numbers.push_back(static_cast<double>(v));
    if (Member* m = Take(json::value_t::number_unsigned)) m->unsignedInteger = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& written) override {
    if (Member* a = Element(json::value_t::number_float)) a->numbers.push_back(v);
    if (Member* m = Take(json::value_t::number_float)) {
      m->number = v;
      m->text = written;
    }
    return true;
  }
  bool string(string_t& v) override {
    if (Member* a = Element(json::value_t::string)) a->texts.push_back(v);
    if (Member* m = Take(json::value_t::string)) m->text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return Take(json::value_t::binary), true; }
  bool start_object(std::size_t) override {
    if (Member* a = Element(json::value_t::object)) a->problem = "an array's elements may not be objects";
    return Take(json::value_t::object), ++depth_, true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) current_ = Known(k);
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override {
    if (Member* a = Element(json::value_t::array)) a->problem = "an array's elements may not be arrays";
    Member* m = Take(json::value_t::array);
    if (m == &value) array_ = m;
    return ++depth_, true;
  }
  bool end_array() override {
    if (--depth_ == 1) array_ = nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = ParseErrorText(e);
    outOfRange = dynamic_cast<const json::out_of_range*>(&e) != nullptr;
    return false;
  }

 private:
  // A value begins at the current depth: the member it is the value of, emptied, or null if it is none.
  Member* Take(json::value_t type) {
    if (depth_ == 0) root = type;
    if (depth_ != 1 || !current_) return nullptr;
    Member* m = std::exchange(current_, nullptr);
    *m = Member{};
    m->type = type;
    return m;
  }
  // An element of the value's array begins: the array to add it to, or null if it is none, is past the
  // limit (then only counted) or can no longer be one array value.
  Member* Element(json::value_t type) {
    if (depth_ != 2 || !array_) return nullptr;
    Member* a = array_;
    if (++a->elements > maxElements_ || !a->problem.empty()) return nullptr;
    if (a->elementType == json::value_t::discarded) {
      a->elementType = type;
      // Room for a joystick's frame at once, rather than growing through 1, 2, 4 and 8.
      constexpr std::size_t kFirstRoom = 16;
      const std::size_t room = std::min(kFirstRoom, maxElements_);
      if (type == json::value_t::boolean) a->booleans.reserve(room);
      if (type == json::value_t::number_float) a->numbers.reserve(room);
      if (type == json::value_t::string) a->texts.reserve(room);
    }
    if (a->elementType != type && a->problem.empty() && type != json::value_t::null && type != json::value_t::object &&
        type != json::value_t::array) {
      a->problem = "an array's elements must all be of one type; element " + std::to_string(a->elements) + " is " +
                   (type == json::value_t::number_float ? std::string("a number") : "a " + TypeText(type)) +
                   " after " + ElementsText(a->elementType);
      return nullptr;
    }
    return a;
  }
  static std::string ElementsText(json::value_t type) {
    return type == json::value_t::boolean ? "booleans" : type == json::value_t::number_float ? "numbers" : "strings";
  }
  Member* Known(std::string_view k) {
    if (k == "id") return &id;
    if (k == "kind") return &kind;
    if (k == "name") return &name;
    if (k == "value") return &value;
    if (k == "retype") return &retype;
    if (k == "role") return &role;
    if (k == "prefix") return &prefix;
    if (k == "period") return &period;
    return nullptr;
  }
  std::size_t depth_ = 0;
  Member* current_ = nullptr;  // the known member whose key came last at the top level
  Member* array_ = nullptr;    // `value` while its array is read
  std::size_t maxElements_;
};

// The value of an array member, or why it cannot be one.
std::shared_ptr<Value> ArrayValue(Member& value, const PeerMessageLimits& limits, std::string& error) {
  if (value.elements > limits.maxArrayElements) {
    error = "an array value holds at most " + std::to_string(limits.maxArrayElements) + " elements; this one has " +
            std::to_string(value.elements);
    return nullptr;
  }
  if (!value.problem.empty()) {
    error = std::move(value.problem);
    return nullptr;
  }
  if (value.elementType == json::value_t::boolean) return Value::MakeBooleanArray(std::move(value.booleans));
  if (value.elementType == json::value_t::string) return Value::MakeStringArray(std::move(value.texts));
  for (const double d : value.numbers) {
    if (!std::isfinite(d)) {
      error = "an array's numbers must be finite";
      return nullptr;
    }
  }
  return Value::MakeDoubleArray(std::move(value.numbers));
}

}  // namespace

bool IsUtf8(std::string_view text) {
  const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = byte + text.size();
  while (byte < end) {
    const unsigned char lead = *byte++;
    if (lead < 0x80) continue;
    // The continuation bytes a lead byte needs, and the range its second byte must fall in (which
    // rules out overlong forms, surrogates and code points past U+10FFFF).
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - byte) < more) return false;
    if (*byte < low || *byte > high) return false;
    for (std::size_t i = 1; i < more; ++i) {
      if (byte[i] < 0x80 || byte[i] > 0xBF) return false;
    }
    byte += more;
  }
  return true;
}

std::string PeerNameProblem(std::string_view name, std::size_t maxNameBytes) {
  if (!IsUtf8(name)) return "its name is not UTF-8";
  if (std::string problem = EntryNameProblem(name, maxNameBytes); !problem.empty()) return problem;
  return {};
}

PeerMessage ParsePeerMessage(std::string_view text, std::size_t maxNameBytes) {
  PeerMessageLimits limits = kDefaultPeerMessageLimits;
  limits.maxNameBytes = maxNameBytes;
  return ParsePeerMessage(text, limits);
}

PeerMessage ParsePeerMessage(std::string_view text, const PeerMessageLimits& limits) {
  const std::size_t maxNameBytes = limits.maxNameBytes;
  PeerMessage out;
  // Most messages are plain JSON, read quickly; nlohmann reads the rest afresh and words every error.
  std::optional<TopLevel> read(std::in_place, limits.maxArrayElements);
  if (!ReadPlainJson(text, *read)) {
    read.emplace(limits.maxArrayElements);
    if (!json::sax_parse(text, &*read)) {
      // A number too large for a double, such as 1e400, is out of range rather than a syntax error.
      out.error = (read->outOfRange ? "a number in the message is not finite: " : "message is not valid JSON: ") +
                  read->error;
      return out;
    }
  }
  TopLevel& message = *read;
  if (message.root != json::value_t::object) {
    out.error = "message must be a JSON object, not " + TypeText(message.root);
    return out;
  }

  // The id comes first, so that every later refusal can carry it.
  if (const Member& id = message.id; id.present()) {
    if (id.type == json::value_t::number_unsigned) {
      out.id = id.unsignedInteger;
    } else if (id.type == json::value_t::number_integer) {
      out.id = id.integer;
    } else {
      // 2.0 and 1e2 are whole numbers, but not written as integers: the id is echoed as it was given.
      out.error = "\"id\" must be an integer, written in digits only (such as 7), not " +
                  (id.isNumber() ? Cut(id.text) : TypeText(id.type));
      return out;
    }
  }

  const Member& kind = message.kind;
  if (!kind.present()) {
    out.error = "message has no \"kind\"; a peer sends {\"kind\": \"set\", \"name\": ..., \"value\": ...}";
    return out;
  }
  if (kind.type != json::value_t::string) {
    out.error = "\"kind\" must be a string, not " + TypeText(kind.type);
    return out;
  }
  const std::string& kindText = kind.text;
  if (kindText == "ping") {
    out.kind = PeerMessage::Kind::kPing;
    return out;
  }
  if (kindText == "hello") {
    out.kind = PeerMessage::Kind::kHello;
    const Member& role = message.role;
    if (!role.present()) {
      out.error = "hello has no \"role\"; send \"console\" or \"viewer\"";
    } else if (role.type != json::value_t::string) {
      out.error = "\"role\" must be a string, not " + TypeText(role.type);
    } else if (role.text == "console" || role.text == "viewer") {
      out.console = role.text == "console";
    } else {
      out.error = "unknown role " + Quote(role.text) + "; send \"console\" or \"viewer\"";
    }
    return out;
  }
  if (kindText == "period") {
    out.kind = PeerMessage::Kind::kPeriod;
    const Member& prefix = message.prefix;
    const Member& period = message.period;
    if (!prefix.present() || prefix.type != json::value_t::string) {
      out.error = !prefix.present() ? "period has no \"prefix\"; send the start of the names it is for (\"\" for all)"
                                    : "\"prefix\" must be a string, not " + TypeText(prefix.type);
    } else if (prefix.text.size() > maxNameBytes) {
      out.error = "\"prefix\" is longer than a name may be (" + std::to_string(maxNameBytes) + " bytes)";
    } else if (!period.present() || !period.isNumber()) {
      out.error = !period.present() ? "period has no \"period\"; send milliseconds, 0 for at once"
                                    : "\"period\" must be a number of milliseconds, not " + TypeText(period.type);
    } else if (const double ms = period.AsDouble(); !(ms >= 0 && ms <= kMaxPeriodMs) || ms != std::floor(ms)) {
      out.error = "\"period\" must be a whole number of milliseconds from 0 to " + std::to_string(kMaxPeriodMs);
    } else {
      out.prefix = prefix.text;
      out.periodMs = static_cast<uint32_t>(ms);
    }
    return out;
  }
  if (kindText != "set") {
    out.error = "unknown kind " + Quote(kindText) + "; a peer sends \"set\", \"hello\", \"period\" or \"ping\"";
    return out;
  }

  Member& name = message.name;
  if (!name.present() || name.type != json::value_t::string) {
    out.error = !name.present() ? "set has no \"name\"" : "\"name\" must be a string, not " + TypeText(name.type);
    return out;
  }
  if (std::string problem = EntryNameProblem(name.text, maxNameBytes); !problem.empty()) {
    out.error = std::move(problem);
    return out;
  }

  if (const Member& retype = message.retype; retype.present()) {
    if (retype.type != json::value_t::boolean) {
      out.error = "\"retype\" must be true or false, not " + TypeText(retype.type);
      return out;
    }
    out.retype = retype.boolean;
  }

  Member& value = message.value;
  if (!value.present()) {
    out.error = "set has no \"value\"";
    return out;
  }
  if (value.type == json::value_t::boolean) {
    out.value = Value::MakeBoolean(value.boolean);
  } else if (value.isNumber()) {
    // Integers become doubles too; the table has one number type.
    const double d = value.AsDouble();
    if (!std::isfinite(d)) {
      out.error = "value must be a finite number";
      return out;
    }
    out.value = Value::MakeDouble(d);
  } else if (value.type == json::value_t::string) {
    out.value = Value::MakeString(std::move(value.text));
  } else if (value.type == json::value_t::array) {
    out.value = ArrayValue(value, limits, out.error);
    if (!out.value) return out;
  } else {
    out.error = "value must be a boolean, a number, a string or an array of one of them, not " + TypeText(value.type);
    return out;
  }
  if (const std::size_t bytes = out.value->Bytes(); bytes > limits.maxValueBytes) {
    out.error = "the value counts " + std::to_string(bytes) + " bytes, over the limit of " +
                std::to_string(limits.maxValueBytes) + " (8 an element of an array, and a string's length)";
    out.value = nullptr;
    return out;
  }
  out.name = std::move(name.text);
  return out;
}

}  // namespace quendle::detail
