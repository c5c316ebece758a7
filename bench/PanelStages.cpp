/*
 * Builds the write that a sample sends and judges the messages that come back for it. The caller
 * owns the stage and sets it to kWrite for a new sample. AdvanceAll splits what was read into
 * messages and passes them in order to Advance, which moves the stage on or returns a complaint.
 * Connect comes before any of this, so that a missing entry shows up before the first sample.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Messages.h"
#include "NetworkLatency.h"

namespace net_bench {
namespace {

using nlohmann::json;

// What the plug-in writes back into a panel entry after "enabled?" is set to `enabled` (the mode stays
// teleop); nothing for an entry that is not part of the refresh.
std::optional<bool> PanelValue(std::string_view name, bool enabled) {
  if (name == kEnabled) return enabled;
  if (name == "/sim/DS_CONTROL/mode/teleop?") return true;
  if (name == "/sim/DS_CONTROL/mode/auto?" || name == "/sim/DS_CONTROL/mode/test?") return false;
  return std::nullopt;
}

// Checks one message of the sample that wrote `value` with `id` and advances `stage`; returns what was
// wrong, or nothing.
std::string Advance(const json& m, bool value, uint64_t id, bool writer, Stage& stage) {
  try {
    const std::string kind = m.at("kind").get<std::string>();
    if (stage == Stage::kAck) {
      if (kind == "ack" && m.at("id").get<uint64_t>() == id) {
        stage = Stage::kPanel;
        return {};
      }
    } else if (stage == Stage::kWrite && kind == "update") {
      const json& entries = m.at("entries");
      if (entries.size() == 1 && entries[0].at("name") == kEnabled && entries[0].at("type") == "boolean" &&
          entries[0].at("value") == value) {
        stage = writer ? Stage::kAck : Stage::kPanel;
        return {};
      }
    } else if (stage == Stage::kPanel && kind == "update") {
      bool right = !m.at("entries").empty();
      bool settled = false;
      for (const json& e : m.at("entries")) {
        const std::string name = e.at("name").get<std::string>();
        const std::optional<bool> expected = PanelValue(name, value);
        // `expected` is tested before it is dereferenced; a name outside the panel leaves it empty
        // and so makes the whole update wrong.
        right = right && expected && e.at("type") == "boolean" && e.at("value") == *expected;
        // Only "enabled?" ends the sample: an update with "teleop?" alone keeps the stage at
        // kPanel, and a later one with "enabled?" moves it to kDone.
        settled = settled || name == kEnabled;
      }
      if (right) {
        if (settled) stage = Stage::kDone;
        return {};
      }
    }
  } catch (const json::exception&) {
  }
  // Reached with the stage unchanged, also when a field is missing or has the wrong type, and for
  // any message that arrives at kDone.
  return "unexpected message after setting \"enabled?\" to " + std::string(value ? "true" : "false") + ": " + m.dump();
}

}  // namespace

std::string SetMessage(bool value, uint64_t id) {
  return json{{"kind", "set"}, {"name", kEnabled}, {"value", value}, {"id", id}}.dump();
}

std::string AdvanceAll(const std::string& text, bool value, uint64_t id, bool writer, Stage& stage) {
  const std::vector<json> messages = bench_host::MessagesOf(text);
  // An empty batch ends here too, not only text that fails to parse.
  if (messages.empty()) return "not a server message: " + text;
  for (const json& m : messages) {
    if (std::string why = Advance(m, value, id, writer, stage); !why.empty()) return why;
  }
  return {};
}

std::string Connect(bench_host::WsPeer& peer, uint16_t port) {
  std::vector<json> entries;
  if (std::string why = peer.Connect(port, &entries); !why.empty()) return why;
  for (const json& e : entries) {
    // The is_object test comes first because value() throws on anything else; an entry without a
    // name yields null, which does not match.
    if (e.is_object() && e.value("name", json()) == kEnabled) return {};
  }
  return "the snapshot has no \"enabled?\"";
}

}  // namespace net_bench
