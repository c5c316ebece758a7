// The messages the server writes (quendle/src/server/Protocol.h): serialized once, as text.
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

// A double as JSON: a value that is not finite as the string that names it, in arrays too.
ordered DoubleJson(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

ordered ValueJson(const Value& value) {
  switch (value.type()) {
    case QX_BOOLEAN:
      return value.GetBoolean();
    case QX_DOUBLE:
      return DoubleJson(value.GetDouble());
    case QX_STRING:
      return value.GetString();
    case QX_BOOLEAN_ARRAY: {
      ordered out = ordered::array();
      for (const bool b : value.GetBooleanArray()) out.push_back(b);
      return out;
    }
    case QX_DOUBLE_ARRAY: {
      ordered out = ordered::array();
      for (const double d : value.GetDoubleArray()) out.push_back(DoubleJson(d));
      return out;
    }
    case QX_STRING_ARRAY:
      return value.GetStringArray();
    case QX_UNASSIGNED:
      break;
  }
  return nullptr;
}

// {"kind":kind,"entries":[{"name":...,"type":...,"value":...},...]} and "more": true if `more`, the bytes a
// dump of that object gives. An update goes out on every write: it is written straight as text, with
// nlohmann for each name and value only, instead of building the object and dumping it.
std::string EntriesText(std::string_view kind, const std::vector<EntryInfo>& entries, bool more) {
  std::string out;
  out.reserve(32 + 80 * entries.size());
  out.append(R"({"kind":")").append(kind).append(R"(","entries":[)");
  bool first = true;
  for (const EntryInfo& info : entries) {
    if (!info.value || info.value->type() == QX_UNASSIGNED) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"name":)").append(Dump(info.name));
    out.append(R"(,"type":")").append(TypeName(info.value->type())).append(R"(","value":)");
    if (info.value->type() == QX_BOOLEAN) {
      out.append(info.value->GetBoolean() ? "true" : "false");
    } else {
      out.append(Dump(ValueJson(*info.value)));
    }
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
