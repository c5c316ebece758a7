// What the benchmarks' WebSocket peers read: one server message, or a batch of them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench_host {

// The server messages one WebSocket message holds, in order: a batch's
// ({"kind":"batch","messages":[...]}), or the message itself. Empty if the text is not a JSON object or
// the batch is malformed; a peer handles each as if it had come alone.
inline std::vector<nlohmann::json> MessagesOf(const std::string& text) {
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  if (!m.is_object()) return {};
  if (m.value("kind", nlohmann::json()) != "batch") return {std::move(m)};
  if (!m.contains("messages") || !m["messages"].is_array()) return {};
  std::vector<nlohmann::json> messages;
  for (nlohmann::json& inner : m["messages"]) {
    if (!inner.is_object()) return {};
    messages.push_back(std::move(inner));
  }
  return messages;
}

}  // namespace bench_host
