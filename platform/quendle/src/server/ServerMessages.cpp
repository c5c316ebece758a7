// The messages the server writes (quendle/src/server/Protocol.h): serialized once, as text.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Protocol.h"

namespace quendle::detail {
namespace {

using nlohmann::json;
// Keys in the order the protocol document shows them, which is easier on people reading the wire.
using ordered = nlohmann::ordered_json;

// Local writers may store any bytes; what is not UTF-8 goes out as U+FFFD rather than failing the send.
std::string Dump(const ordered& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string as nlohmann's dump writes it: printable ASCII without a quote or a backslash as it is (every
// name a peer writes, most strings), anything else through nlohmann for its escapes and U+FFFD.
void AppendString(std::string& out, std::string_view text) {
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out.append(Dump(std::string(text)));
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// A double as nlohmann's dump writes it (its shortest form that reads back the same, "50.0" for a whole
// one, by the serializer's own function), and one that is not finite as the string that names it.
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

// A value as the dump of its JSON would write it, written straight as text: every write's update carries
// one, and for an array, building the JSON document element by element before dumping it cost more than
// the rest of the update.
void AppendValue(std::string& out, const Value& value) {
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
  const auto number = [&out](double d) { AppendDouble(out, d); };
  const auto text = [&out](const std::string& s) { AppendString(out, s); };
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

// {"kind":kind,"entries":[{"name":...,"type":...,"value":...},...]} and "more": true if `more`, the bytes a
// dump of that object gives. An update goes out on every write: it is written straight as text, instead
// of building the object and dumping it.
std::string EntriesText(std::string_view kind, const std::vector<EntryInfo>& entries, bool more) {
  std::string out;
  // Room for the usual entry (its name, and up to 24 bytes for a value or an array's element), so that
  // a joystick's frame is written without growing the text.
  std::size_t room = 32;
  for (const EntryInfo& info : entries) {
    room += 48 + info.name.size() + 24 * (info.value ? std::max<std::size_t>(1, info.value->ArraySize()) : 0);
  }
  out.reserve(room);
  out.append(R"({"kind":")").append(kind).append(R"(","entries":[)");
  bool first = true;
  for (const EntryInfo& info : entries) {
    if (!info.value || info.value->type() == QX_UNASSIGNED) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"name":)");
    AppendString(out, info.name);
    out.append(R"(,"type":")").append(TypeName(info.value->type())).append(R"(","value":)");
    AppendValue(out, *info.value);
    out.push_back('}');
  }
  out.append(more ? R"(],"more":true})" : "]}");
  return out;
}

ordered IdJson(const MessageId& id) {
  return std::visit([](auto v) { return ordered(v); }, id);
}

}  // namespace

std::string SnapshotMessage(const std::vector<EntryInfo>& entries, bool more) {
  return EntriesText("snapshot", entries, more);
}

std::string UpdateMessage(const std::vector<EntryInfo>& entries) { return EntriesText("update", entries, false); }

std::string AckMessage(const MessageId& id) { return Dump(ordered{{"kind", "ack"}, {"id", IdJson(id)}}); }

std::string PongMessage(const std::optional<MessageId>& id) {
  ordered out{{"kind", "pong"}};
  if (id) out["id"] = IdJson(*id);
  return Dump(out);
}

std::string ErrorMessage(const std::optional<MessageId>& id, std::string_view message) {
  ordered out{{"kind", "error"}};
  if (id) out["id"] = IdJson(*id);
  out["message"] = std::string(message);
  return Dump(out);
}

std::string LogMessage(const std::vector<LogLine>& lines) {
  ordered list = ordered::array();
  for (const LogLine& line : lines) list.push_back(ordered{{"time", line.time}, {"text", line.text}});
  return Dump(ordered{{"kind", "log"}, {"lines", std::move(list)}});
}

}  // namespace quendle::detail
