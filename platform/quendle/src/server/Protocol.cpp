#include "Protocol.h"

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quendle::detail {
namespace {

using nlohmann::json;
// Keys in the order the protocol document shows them, which is easier on people reading the wire.
using ordered = nlohmann::ordered_json;

// Local writers may store any bytes; what is not UTF-8 goes out as U+FFFD rather than failing the send.
std::string Dump(const ordered& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A peer's own text quoted back in an error, cut short so that errors stay small.
std::string Quote(std::string_view text) {
  constexpr std::size_t kMax = 64;
  const bool cut = text.size() > kMax;
  std::string quoted = json(std::string(text.substr(0, kMax))).dump(-1, ' ', false, json::error_handler_t::replace);
  if (cut) quoted += "...";
  return quoted;
}

ordered ValueJson(const Value& value) {
  switch (value.type()) {
    case QX_BOOLEAN:
      return value.GetBoolean();
    case QX_DOUBLE: {
      const double d = value.GetDouble();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return d;
    }
    case QX_STRING:
      return value.GetString();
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

// nlohmann's messages start with "[json.exception.parse_error.101] ", which says nothing to a peer.
std::string ParseErrorText(const json::exception& e) {
  std::string_view what = e.what();
  if (const auto end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

PeerMessage ParsePeerMessage(std::string_view text, std::size_t maxNameBytes) {
  PeerMessage out;
  json message;
  try {
    message = json::parse(text);
  } catch (const json::parse_error& e) {
    out.error = "message is not valid JSON: " + ParseErrorText(e);
    return out;
  } catch (const json::out_of_range& e) {
    // A number too large for a double, such as 1e400.
    out.error = "a number in the message is not finite: " + ParseErrorText(e);
    return out;
  }
  if (!message.is_object()) {
    out.error = std::string("message must be a JSON object, not ") + message.type_name();
    return out;
  }

  // The id comes first, so that every later refusal can carry it.
  if (const auto id = message.find("id"); id != message.end()) {
    if (id->is_number_unsigned()) {
      out.id = id->get<uint64_t>();
    } else if (id->is_number_integer()) {
      out.id = id->get<int64_t>();
    } else {
      out.error = std::string("\"id\" must be an integer, not ") + (id->is_number() ? "a fraction" : id->type_name());
      return out;
    }
  }

  const auto kind = message.find("kind");
  if (kind == message.end()) {
    out.error = "message has no \"kind\"; a peer sends {\"kind\": \"set\", \"name\": ..., \"value\": ...}";
    return out;
  }
  if (!kind->is_string()) {
    out.error = std::string("\"kind\" must be a string, not ") + kind->type_name();
    return out;
  }
  const std::string& kindText = kind->get_ref<const std::string&>();
  if (kindText == "ping") {
    out.kind = PeerMessage::Kind::kPing;
    return out;
  }
  if (kindText == "hello") {
    out.kind = PeerMessage::Kind::kHello;
    const auto role = message.find("role");
    if (role == message.end()) {
      out.error = "hello has no \"role\"; send \"console\" or \"viewer\"";
    } else if (!role->is_string()) {
      out.error = std::string("\"role\" must be a string, not ") + role->type_name();
    } else if (*role == "console" || *role == "viewer") {
      out.console = *role == "console";
    } else {
      out.error = "unknown role " + Quote(role->get_ref<const std::string&>()) + "; send \"console\" or \"viewer\"";
    }
    return out;
  }
  if (kindText != "set") {
    out.error = "unknown kind " + Quote(kindText) + "; a peer sends \"set\", \"hello\" or \"ping\"";
    return out;
  }

  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) {
    out.error = name == message.end() ? "set has no \"name\""
                                      : std::string("\"name\" must be a string, not ") + name->type_name();
    return out;
  }
  const std::string& nameText = name->get_ref<const std::string&>();
  if (std::string problem = EntryNameProblem(nameText, maxNameBytes); !problem.empty()) {
    out.error = std::move(problem);
    return out;
  }

  if (const auto retype = message.find("retype"); retype != message.end()) {
    if (!retype->is_boolean()) {
      out.error = std::string("\"retype\" must be true or false, not ") + retype->type_name();
      return out;
    }
    out.retype = retype->get<bool>();
  }

  const auto value = message.find("value");
  if (value == message.end()) {
    out.error = "set has no \"value\"";
    return out;
  }
  if (value->is_boolean()) {
    out.value = Value::MakeBoolean(value->get<bool>());
  } else if (value->is_number()) {
    // Integers become doubles too; the table has one number type.
    const double d = value->get<double>();
    if (!std::isfinite(d)) {
      out.error = "value must be a finite number";
      return out;
    }
    out.value = Value::MakeDouble(d);
  } else if (value->is_string()) {
    out.value = Value::MakeString(value->get<std::string>());
  } else {
    out.error = std::string("value must be a boolean, a number or a string, not ") + value->type_name();
    return out;
  }
  out.name = nameText;
  return out;
}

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
