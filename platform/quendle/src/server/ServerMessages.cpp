// The messages the server writes (quendle/src/server/Protocol.h): serialized once, as text.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Protocol.h"
#include "quendle/ValueText.h"

namespace quendle::detail {
namespace {

using nlohmann::json;
// Keys in the order the protocol document shows them, which is easier on people reading the wire.
using ordered = nlohmann::ordered_json;

// Local writers may store any bytes; what is not UTF-8 goes out as U+FFFD rather than failing the send.
std::string Dump(const ordered& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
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
    AppendStringText(out, info.name);
    out.append(R"(,"type":")").append(TypeName(info.value->type())).append(R"(","value":)");
    AppendValueText(out, *info.value);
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
