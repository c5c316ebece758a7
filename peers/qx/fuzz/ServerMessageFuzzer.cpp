// libFuzzer harness of qx's parser of server messages (src/Protocol.cpp): whatever a server sends,
// ParseServerMessages returns messages or throws ProtocolError, what qx prints of an accepted one
// stays on one line, and each message of an accepted batch reads alone as it read inside the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qxcli/Protocol.h"

namespace {

void RequireOneLine(const std::string& text) {
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) std::abort();
}

// What qx prints of a message, one line each, checked to be one line; the kind alone for the others.
std::string Print(const qxcli::ServerMessage& message) {
  std::string printed;
  const auto line = [&](const std::string& text) {
    RequireOneLine(text);
    printed += text + '\n';
  };
  const auto entries = [&](const std::vector<qxcli::Entry>& from) {
    for (const qxcli::Entry& entry : from) {
      line(qxcli::FormatLine(entry));
      line(qxcli::FormatJson(entry));
    }
  };
  printed += std::to_string(message.index()) + '\n';
  if (const auto* snapshot = std::get_if<qxcli::Snapshot>(&message)) {
    printed += snapshot->more ? "more\n" : "last\n";
    entries(snapshot->entries);
  }
  if (const auto* update = std::get_if<qxcli::Update>(&message)) entries(update->entries);
  if (const auto* log = std::get_if<qxcli::LogLines>(&message)) {
    for (const qxcli::LogLine& l : log->lines) {
      line(qxcli::FormatLogLine(l));
      line(qxcli::FormatLogJson(l));
    }
  }
  if (const auto* error = std::get_if<qxcli::ServerErrorMessage>(&message)) {
    line(qxcli::EscapeText(error->message));
    printed += error->hasId ? (error->id ? std::to_string(*error->id) : "big") + '\n' : "no id\n";
  }
  if (const auto* ack = std::get_if<qxcli::Ack>(&message)) printed += (ack->id ? std::to_string(*ack->id) : "big") + '\n';
  if (const auto* other = std::get_if<qxcli::OtherKind>(&message)) line(qxcli::EscapeText(other->kind));
  return printed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<qxcli::ServerMessage> messages;
  try {
    messages = qxcli::ParseServerMessages(text);
  } catch (const qxcli::ProtocolError&) {
    return 0;
  }
  // Accepted: the text is JSON. Unless a batch, it is one message.
  const auto whole = nlohmann::json::parse(text);
  const bool batch = whole.value("kind", nlohmann::json()) == "batch";
  if (!batch && messages.size() != 1) std::abort();
  if (batch && messages.size() != whole["messages"].size()) std::abort();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string printed = Print(messages[i]);
    if (!batch) continue;
    // The same message sent alone: never a batch itself, and read the same way.
    std::vector<qxcli::ServerMessage> alone;
    try {
      alone = qxcli::ParseServerMessages(whole["messages"][i].dump());
    } catch (const qxcli::ProtocolError&) {
      std::abort();
    }
    if (alone.size() != 1 || Print(alone[0]) != printed) std::abort();
  }
  return 0;
}
