// Validation of the messages the server sends: a batch unwrapped, each message checked whole.
#include "Wire.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qxcli {
namespace {

using nlohmann::json;
using detail::ArrayOf;
using detail::JsonTypeName;
using detail::Quoted;

// Our messages nest four levels deep (message, entries, entry, value), six in a batch; anything much
// deeper is not the protocol and is refused before it can cost memory.
constexpr int kMaxDepth = 16;
// docs/protocol.md's rule for names. quendle's EntryNameProblem states it for the server; qx links no
// library of this project (a peer knows only the wire protocol), so it keeps this copy.
constexpr std::size_t kMaxNameBytes = 255;

// An integer above 9223372036854775807 gives nullopt instead of an error, so the ack or error that
// carries it still parses. A string, null or a fraction such as 1.0 throws, with `kind` naming the
// message in the text.
std::optional<std::int64_t> ParseId(const json& id, std::string_view kind) {
  if (!id.is_number_integer()) {
    throw ProtocolError(std::string(kind) + " id must be an integer, not " + JsonTypeName(id));
  }
  // The JSON library keeps a non-negative integer as unsigned, and its conversion to a signed type
  // does not check the range: without this test 9223372036854775808 would come out as a negative
  // id.
  if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return id.get<std::int64_t>();
}

// The name is checked first because every later error quotes it through `where`. Each iterator is
// compared with end() before it is dereferenced, so a missing key is reported like a wrong type.
// Keys other than name, type and value are ignored.
Entry ParseEntry(const json& j) {
  if (!j.is_object()) throw ProtocolError("an entry must be an object, not " + JsonTypeName(j));
  const auto name = j.find("name");
  const auto type = j.find("type");
  const auto value = j.find("value");
  if (name == j.end() || !name->is_string()) throw ProtocolError("an entry has no name string");
  Entry entry;
  entry.name = name->get<std::string>();
  // The size counts UTF-8 bytes, not characters: 200 two-byte characters make 400 bytes and are
  // refused. A NUL can get here because JSON may write it as an escape inside a string.
  if (entry.name.empty() || entry.name.size() > kMaxNameBytes || entry.name.find('\0') != std::string::npos) {
    throw ProtocolError("entry name " + Quoted(entry.name) + " is not 1 to 255 bytes without NUL");
  }
  const std::string where = "entry " + Quoted(entry.name);
  if (type == j.end() || !type->is_string()) throw ProtocolError(where + " has no type string");
  const std::optional<Type> t = ParseTypeName(type->get<std::string>());
  if (!t) throw ProtocolError(where + " has unknown type " + Quoted(type->get<std::string>()));
  if (value == j.end()) throw ProtocolError(where + " has no value");
  // There is no default case, so a compiler that checks enum switches can point here when a Type
  // is added. Without its own case a new type would leave `entry.value` as it was constructed.
  switch (*t) {
    case Type::kBoolean:
      if (!value->is_boolean()) throw ProtocolError(where + ": a boolean's value must be true or false, not " + JsonTypeName(*value));
      entry.value = value->get<bool>();
      break;
    case Type::kDouble:
      // is_number() also holds for integers, so a double sent as 3 is taken as 3.0. JSON has no
      // literal for NaN or the infinities, which is why they come as the three strings below,
      // matched with exact case.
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

// Shared by snapshot and update; `kind` only labels the errors. The entries keep the server's
// order, repeated names are kept, and an empty array gives an empty vector. One bad entry refuses
// the whole message.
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
      // Puts the message kind in front, so the text reads "update: an entry has no name string".
      throw ProtocolError(std::string(kind) + ": " + error.what());
    }
  }
  return result;
}

// One malformed line refuses the whole log message. An empty lines array is valid and gives a
// LogLines with no lines.
LogLines ParseLog(const json& message) {
  const auto lines = message.find("lines");
  if (lines == message.end() || !lines->is_array()) throw ProtocolError("log has no lines array");
  LogLines log;
  log.lines.reserve(lines->size());
  for (const json& l : *lines) {
    if (!l.is_object()) throw ProtocolError("log: a line must be an object, not " + JsonTypeName(l));
    const auto time = l.find("time");
    const auto text = l.find("text");
    // A time too large for int64 is an error here, unlike an id, which ParseId turns into nullopt.
    // Negative times pass.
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
    // `more` may be absent, and the field then keeps its default. When present it must be a
    // boolean; null is refused too.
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
    // The id is optional for an error, though an ack must have one. `hasId` tells an error without
    // an id from one whose id ParseId could not fit into int64: in that case `hasId` is true and
    // `id` is empty.
    if (const auto id = message.find("id"); id != message.end()) {
      error.hasId = true;
      error.id = ParseId(*id, "error");
    }
    return error;
  }
  if (k == "log") return ParseLog(message);
  if (k == "batch") throw ProtocolError("a batch inside a batch");
  // An unknown kind is no error: it is handed on by name with its other fields unchecked, and the
  // caller decides what to do with it.
  return OtherKind{k};
}

}  // namespace

// A plain message gives a vector of one, a batch gives its messages in order, and an empty batch
// gives an empty vector. The result is all or nothing: one bad message throws, and the good ones
// before it are dropped.
std::vector<ServerMessage> ParseServerMessages(std::string_view text) {
  json message;
  try {
    // The callback throws because returning false would only discard the value and let the parser
    // read on.
    message = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw ProtocolError("message nests deeper than " + std::to_string(kMaxDepth) + " levels");
      return true;
    });
  } catch (const json::exception& e) {
    throw ProtocolError(std::string("message is not JSON: ") + e.what());
  }
  // find() on anything but an object returns end(), so an array or a bare number also takes this
  // path, and ParseOne refuses it with a fitting error.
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
      // The failed message was not pushed, so size() + 1 is its position counted from 1: after two
      // good messages the text starts "batch: message 3: ".
      throw ProtocolError("batch: message " + std::to_string(messages.size() + 1) + ": " + error.what());
    }
  }
  return messages;
}

}  // namespace qxcli
