/*
 * Turns the server's JSON text into typed messages, and entries, values and log lines into
 * terminal text, JSON output or the set message to send. Incoming text goes through
 * ParseServerMessages, which unwraps a batch and hands each message to ParseOne and its helpers;
 * whatever breaks the protocol ends as a ProtocolError whose text gains context on the way up.
 * What the user typed goes through ParseValue, InferValue and ParseUrl, which report a UsageError
 * instead. ValueJson is shared by printing and sending, so both write a double the same way. The
 * functions keep no state between calls.
 */
#include "qxcli/Protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

namespace qxcli {

namespace {

using nlohmann::json;

// Our messages nest four levels deep (message, entries, entry, value), six in a batch; anything much
// deeper is not the protocol and is refused before it can cost memory.
constexpr int kMaxDepth = 16;
// docs/protocol.md's rule for names. quendle's EntryNameProblem states it for the server; qx links no
// library of this project (a peer knows only the wire protocol), so it keeps this copy.
constexpr std::size_t kMaxNameBytes = 255;

// Accepts the text only if all of it is a decimal number. from_chars skips no blanks and takes no
// leading plus, so " 50" and "+50" fail; "50x" fails because `ptr` stops before `end`, "1e999"
// because it is out of range, and "inf" and "nan", which from_chars does parse, at the isfinite
// test.
std::optional<double> ParseFiniteNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of "\"" + std::string.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += EscapeText(text);
  quoted += '"';
  return quoted;
}

// Declared ahead of its definition because ValueJson calls it.
json DoubleJson(double d);

// The pointer tests cover every alternative but double, so the std::get at the end cannot throw
// unless Value gains another one; a new alternative needs its own branch here.
json ValueJson(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* booleans = std::get_if<std::vector<bool>>(&value)) return *booleans;
  if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) return *strings;
  if (const auto* doubles = std::get_if<std::vector<double>>(&value)) {
    json out = json::array();
    // Doubles go through DoubleJson one by one. Handing the whole vector to json would lose the
    // names of the values that are not finite, since dump writes those as null.
    for (const double d : *doubles) out.push_back(DoubleJson(d));
    return out;
  }
  return DoubleJson(std::get<double>(value));
}

json DoubleJson(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Whole numbers go out as JSON integers (50): the server writes 50.0, the same number to any JSON
  // reader, and takes either.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Below 2^53 the cast to int64 is exact; for a large enough double it would be undefined.
  // Negative zero stays a double because the integer 0 has no sign. So 50.0 goes out as 50, while
  // 0.5, -0.0 and 1e20 take the return below.
  if (std::trunc(d) == d && std::fabs(d) < kExact && !(d == 0 && std::signbit(d))) {
    return static_cast<std::int64_t>(d);
  }
  return d;
}

std::string JsonTypeName(const json& j) { return j.is_null() ? "null" : j.type_name(); }

// Throws for an id that is no integer, 1.0 included. An integer too large for int64 gives nullopt
// rather than an error, so the message still counts.
std::optional<std::int64_t> ParseId(const json& id, std::string_view kind) {
  if (!id.is_number_integer()) {
    throw ProtocolError(std::string(kind) + " id must be an integer, not " + JsonTypeName(id));
  }
  // The parser stores non-negative integers as unsigned, so this range test must come before the
  // signed get: 9223372036854775808 would otherwise wrap to a negative id.
  if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return id.get<std::int64_t>();
}

// A double of an entry as the server writes it: a number, or the name of a value that is not finite.
std::optional<double> DoubleOf(const json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  // Comparing json with a text is false for any other kind of value, so null, objects and unknown
  // strings fall through to nullopt.
  if (value == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (value == "Infinity") return std::numeric_limits<double>::infinity();
  if (value == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// An array entry's value; throws ProtocolError (with `where`) for one that is not of its type.
Value ArrayOf(const json& value, Type type, const std::string& where) {
  if (!value.is_array()) throw ProtocolError(where + ": a " + std::string(TypeName(type)) + "'s value must be an array, not " + JsonTypeName(value));
  // Builds the error but leaves the throw to the caller. Elements are counted from 1 in the text,
  // so index 0 is reported as element 1.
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
  // Reached for kDoubleArray, and for whatever other type a caller passes: the function counts on
  // being given one of the three array types.
  std::vector<double> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::optional<double> d = DoubleOf(value[i]);
    if (!d) throw wrong(i, "a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
    out.push_back(*d);
  }
  return out;
}

// Checks the name first, so that the later errors can say which entry they are about. Members
// other than name, type and value are ignored.
Entry ParseEntry(const json& j) {
  if (!j.is_object()) throw ProtocolError("an entry must be an object, not " + JsonTypeName(j));
  const auto name = j.find("name");
  const auto type = j.find("type");
  const auto value = j.find("value");
  if (name == j.end() || !name->is_string()) throw ProtocolError("an entry has no name string");
  Entry entry;
  entry.name = name->get<std::string>();
  if (entry.name.empty() || entry.name.size() > kMaxNameBytes || entry.name.find('\0') != std::string::npos) {
    throw ProtocolError("entry name " + Quoted(entry.name) + " is not 1 to 255 bytes without NUL");
  }
  const std::string where = "entry " + Quoted(entry.name);
  if (type == j.end() || !type->is_string()) throw ProtocolError(where + " has no type string");
  const std::optional<Type> t = ParseTypeName(type->get<std::string>());
  if (!t) throw ProtocolError(where + " has unknown type " + Quoted(type->get<std::string>()));
  if (value == j.end()) throw ProtocolError(where + " has no value");
  // The declared type decides how the value is read and nothing is converted: the string "50"
  // under type double is an error, and so is the number 1 under boolean.
  switch (*t) {
    case Type::kBoolean:
      if (!value->is_boolean()) throw ProtocolError(where + ": a boolean's value must be true or false, not " + JsonTypeName(*value));
      entry.value = value->get<bool>();
      break;
    case Type::kDouble:
      if (value->is_number()) {
        const double d = value->get<double>();
        if (!std::isfinite(d)) throw ProtocolError(where + ": a double's value is out of range");
        entry.value = d;
      } else if (value->is_string() && *value == "NaN") {
        entry.value = std::numeric_limits<double>::quiet_NaN();
      } else if (value->is_string() && *value == "Infinity") {
        entry.value = std::numeric_limits<double>::infinity();
      } else if (value->is_string() && *value == "-Infinity") {
        entry.value = -std::numeric_limits<double>::infinity();
      } else {
        throw ProtocolError(where + ": a double's value must be a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
      }
      break;
    case Type::kString:
      if (!value->is_string()) throw ProtocolError(where + ": a string's value must be a string, not " + JsonTypeName(*value));
      entry.value = value->get<std::string>();
      break;
    case Type::kBooleanArray:
    case Type::kDoubleArray:
    case Type::kStringArray:
      entry.value = ArrayOf(*value, *t, where);
      break;
  }
  return entry;
}

// One bad entry fails the whole message, so a caller never gets a partly read list.
std::vector<Entry> ParseEntries(const json& message, std::string_view kind) {
  const auto entries = message.find("entries");
  if (entries == message.end() || !entries->is_array()) {
    throw ProtocolError(std::string(kind) + " has no entries array");
  }
  std::vector<Entry> result;
  result.reserve(entries->size());
  for (const json& e : *entries) {
    try {
      result.push_back(ParseEntry(e));
    } catch (const ProtocolError& error) {
      // Puts the message kind in front, giving for example: update: entry "a" has no value.
      throw ProtocolError(std::string(kind) + ": " + error.what());
    }
  }
  return result;
}

LogLines ParseLog(const json& message) {
  const auto lines = message.find("lines");
  if (lines == message.end() || !lines->is_array()) throw ProtocolError("log has no lines array");
  LogLines log;
  log.lines.reserve(lines->size());
  for (const json& l : *lines) {
    if (!l.is_object()) throw ProtocolError("log: a line must be an object, not " + JsonTypeName(l));
    const auto time = l.find("time");
    const auto text = l.find("text");
    // Times are signed milliseconds, so negative ones pass. One above the int64 maximum is an
    // error here, unlike an id in ParseId, because a line has no way to carry a missing time.
    if (time == l.end() || !time->is_number_integer() ||
        (time->is_number_unsigned() && time->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      throw ProtocolError("log: a line's time must be an integer of milliseconds");
    }
    if (text == l.end() || !text->is_string()) throw ProtocolError("log: a line has no text string");
    log.lines.push_back(LogLine{time->get<std::int64_t>(), text->get<std::string>()});
  }
  return log;
}

// One message, already parsed. A batch is unwrapped before its messages come here, so a batch here
// is one inside a batch.
ServerMessage ParseOne(const json& message) {
  if (!message.is_object()) throw ProtocolError("message is not a JSON object but " + JsonTypeName(message));
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) throw ProtocolError("message has no kind string");
  const std::string k = kind->get<std::string>();
  if (k == "snapshot") {
    Snapshot snapshot{ParseEntries(message, "snapshot")};
    // `more` is optional: when it is absent the snapshot keeps the default from its own
    // declaration, but a `more` of another type is an error.
    if (const auto more = message.find("more"); more != message.end()) {
      if (!more->is_boolean()) throw ProtocolError("snapshot's more is not true or false but " + JsonTypeName(*more));
      snapshot.more = more->get<bool>();
    }
    return snapshot;
  }
  if (k == "update") return Update{ParseEntries(message, "update")};
  if (k == "ack") {
    const auto id = message.find("id");
    if (id == message.end()) throw ProtocolError("ack has no id");
    return Ack{ParseId(*id, "ack")};
  }
  if (k == "error") {
    ServerErrorMessage error;
    const auto text = message.find("message");
    if (text == message.end() || !text->is_string()) throw ProtocolError("error has no message string");
    error.message = text->get<std::string>();
    if (const auto id = message.find("id"); id != message.end()) {
      // hasId is kept apart from id because ParseId can give nothing for an id that is too large.
      // An error with such an id has hasId true and an empty id; one without an id leaves hasId
      // unset.
      error.hasId = true;
      error.id = ParseId(*id, "error");
    }
    return error;
  }
  if (k == "log") return ParseLog(message);
  if (k == "batch") throw ProtocolError("a batch inside a batch");
  // An unknown kind is passed on by name rather than thrown, so the caller decides what to do with
  // it.
  return OtherKind{k};
}

}  // namespace

// The variant's index is used as the enum value, so the alternatives of Value must stand in the
// same order as the enumerators of Type. Reordering either one alone would mislabel values without
// a compile error.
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

// Searches the names TypeName gives, so the spelling lives in one place. A new Type must be added
// to this list too, or entries of that type are refused as unknown.
std::optional<Type> ParseTypeName(std::string_view name) {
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
    // The first element picks the type and the rest must agree: [1, 2] is a double[], while [1,
    // "a"] and ["a", 1] both end as nullopt. A first element such as null picks kDoubleArray and
    // fails the number test below.
    type = parsed[0].is_boolean() ? Type::kBooleanArray : parsed[0].is_string() ? Type::kStringArray : Type::kDoubleArray;
  }
  // ArrayOf also takes the names "NaN" and "Infinity" for doubles, as the server may send them.
  // This test shuts them out, so ["NaN"] is no double[] here.
  if (*type == Type::kDoubleArray) {
    for (const json& e : parsed) {
      if (!e.is_number()) return std::nullopt;
    }
  }
  try {
    // `where` can stay empty because the text of an error from ArrayOf is dropped in the catch
    // below.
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

// With a type forced, text that does not fit it throws UsageError. With none, the guesses run from
// narrow to wide: boolean, number, array, and at last string, which takes anything. So 50 is a
// double, [true] a boolean[], and both [] and [1, "a"] stay strings.
Value ParseValue(std::string_view text, std::optional<Type> forced) {
  const bool isTrue = text == "true", isFalse = text == "false";
  // Comes before the other tests so that true, 50 or [1] stay plain text when a string is asked
  // for.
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
  if (!text.empty() && text.front() == '[') {
    if (std::optional<Value> array = ParseArray(text, std::nullopt)) return *array;
  }
  return std::string(text);
}

// Tries the type the entry already has, then falls back to guessing. For a string entry 50 stays
// the string "50"; for a double entry the text high does not parse, so it becomes a string.
Value InferValue(std::string_view text, Type entryType) {
  try {
    return ParseValue(text, entryType);
  } catch (const UsageError&) {
    return ParseValue(text);
  }
}

namespace {

// Declared here because FormatValue uses it before its definition. The unnamed namespaces of one
// source file are the same namespace, so the later definition matches.
std::string FormatDouble(double d);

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

// A string comes back bare, without quotes or escaping, so a caller that prints to a terminal must
// pass the result through EscapeText, as FormatLine does.
std::string FormatValue(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* booleans = std::get_if<std::vector<bool>>(&value)) {
    return FormatArray(*booleans, [](bool b) { return std::string(b ? "true" : "false"); });
  }
  if (const auto* doubles = std::get_if<std::vector<double>>(&value)) return FormatArray(*doubles, FormatDouble);
  if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) {
    return FormatArray(*strings, [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); });
  }
  return FormatDouble(std::get<double>(value));
}

namespace {

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // The shortest form of a double takes about two dozen characters at most, so 64 leaves ample
  // room; should to_chars fail all the same, the result is an empty string.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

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
    // Taken as unsigned because plain char may be signed: the bytes of é (c3 a9) would then be
    // negative, pass the test for less than 0x20 and be escaped as controls.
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
      // A newline inside a value must not start a new output line and is written as \n above; the
      // remaining control bytes have no short form and come here, NUL as \x00 and DEL as \x7f.
      hex(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls, which some terminals obey like ESC sequences.
      hex(c);
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatLine(const Entry& entry) {
  std::string line = EscapeText(entry.name);
  line += '\t';
  line += TypeName(TypeOf(entry.value));
  line += '\t';
  // Escaping follows formatting, so a string array is escaped twice: an element a"b is dumped as
  // "a\"b" and the backslash is then doubled.
  line += EscapeText(FormatValue(entry.value));
  return line;
}

// Numbers stay JSON numbers here, while NaN and the infinities become strings, so a reader needs
// the type member to tell a double NaN from the string "NaN".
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
  // Division truncates toward zero, so -1 ms gives 0 s and -1 ms; the step turns that into -1 s
  // and 999 ms, the last millisecond before 1970.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char stamp[64];
  if (localtime_r(&t, &local) && std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) > 0) {
    // The stamp holds at most 63 characters, and the dot, three digits and the NUL add 5, so 80 is
    // enough.
    char withMillis[80];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03d", stamp, static_cast<int>(millis));
    return withMillis + (" " + EscapeText(line.text));
  }
  return std::to_string(line.time) + " " + EscapeText(line.text);
}

std::string FormatLogJson(const LogLine& line) {
  return nlohmann::ordered_json{{"time", line.time}, {"text", line.text}}.dump(-1, ' ', false,
                                                                             json::error_handler_t::replace);
}

// Builds the set message under an id chosen by the caller, the number by which an Ack can be
// matched to it. The entry's type is not sent as such; the JSON form of the value carries it.
std::string BuildSet(const Entry& entry, std::int64_t id, bool retype) {
  // DoubleJson would turn a NaN into the string "NaN", and the set would then carry a string.
  // Values from ParseValue are finite already, so this throws a programming error, not a
  // UsageError.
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
  if (retype) j["retype"] = true;
  try {
    // dump checks the text and throws type_error for bytes that are not UTF-8, which a command
    // line can contain; this is where such input becomes a UsageError.
    return j.dump();
  } catch (const json::type_error&) {
    throw UsageError("the name and the value must be UTF-8 text");
  }
}

// Returns one element for a plain message and the inner messages in their order for a batch, which
// may be empty.
std::vector<ServerMessage> ParseServerMessages(std::string_view text) {
  json message;
  try {
    // Throwing from the callback stops the parse on the spot, so deeper levels are never built.
    // Returning true keeps the parsed part.
    message = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw ProtocolError("message nests deeper than " + std::to_string(kMaxDepth) + " levels");
      return true;
    });
  } catch (const json::exception& e) {
    throw ProtocolError(std::string("message is not JSON: ") + e.what());
  }
  // find gives end() for anything that is not an object, so an array or a number goes on to
  // ParseOne, which reports it.
  if (const auto kind = message.find("kind"); kind == message.end() || *kind != "batch") {
    return {ParseOne(message)};
  }
  const auto inner = message.find("messages");
  if (inner == message.end() || !inner->is_array()) throw ProtocolError("batch has no messages array");
  std::vector<ServerMessage> messages;
  messages.reserve(inner->size());
  for (const json& m : *inner) {
    try {
      messages.push_back(ParseOne(m));
    } catch (const ProtocolError& error) {
      // Messages read so far give the position: with two done, the failing one is message 3. The
      // throw discards those two as well, so a batch is taken whole or not at all.
      throw ProtocolError("batch: message " + std::to_string(messages.size() + 1) + ": " + error.what());
    }
  }
  return messages;
}

// HOST[:PORT] is split here as quendle's ParseHostPort splits it for the server, which qx does not link;
// a URL may name any host, and no port 0.
Url ParseUrl(std::string_view url) {
  const auto fail = [&](const std::string& why) -> UsageError {
    return UsageError("--url " + Quoted(url) + ": " + why + "; give it as ws://HOST:PORT/PATH or wss://HOST:PORT/PATH");
  };
  // Runs before any splitting, because parts of the URL end up in hostHeader and target: a space
  // or line break there would break up an HTTP request line or header.
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) throw fail("a URL has no spaces or control characters");
  }
  const auto hasScheme = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  const bool secure = hasScheme("wss://");
  if (!secure && !hasScheme("ws://")) throw fail("qx speaks ws:// and wss:// only");
  std::string_view rest = url.substr(secure ? 6 : 5);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) throw fail("user names are not supported");
  if (target.find('#') != std::string_view::npos) throw fail("a fragment means nothing to a WebSocket server");

  Url result;
  result.secure = secure;
  // Keeps the authority as typed, with brackets and port, while `host` loses both: [::1]:7373
  // gives the host ::1.
  result.hostHeader = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw fail("an IPv6 address needs its closing ]");
    result.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw fail("junk after the IPv6 address");
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) throw fail("the port is empty");
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: fe80::1 leaves :1 as
    // the port, which is not a number.
    const std::size_t colon = authority.find(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) throw fail("the port is empty");
    }
  }
  if (result.host.empty()) throw fail("the host is missing");
  if (!port.empty()) {
    unsigned number = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The ptr test refuses trailing text such as 80a, and ec refuses numbers too large for
    // unsigned. Going through the number also normalises the port, so 0080 becomes 80.
    if (ec != std::errc() || ptr != port.data() + port.size() || number == 0 || number > 65535) {
      throw fail("the port must be a number from 1 to 65535");
    }
    result.port = std::to_string(number);
  } else {
    // An empty `port` can only mean that none was given, since a colon with nothing after it has
    // already thrown.
    result.port = secure ? "443" : "80";
  }
  result.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return result;
}

}  // namespace qxcli
