// libFuzzer harness of the server's decoder of peer messages (src/server/Protocol.cpp): whatever a peer
// sends, ParsePeerMessage returns a refusal or a valid set without throwing, what it accepts is what the
// parsed document holds (the decoder reads in one pass without building it) within the array and value
// limits, the quick reader of plain JSON gives nlohmann's events for every text it does not decline, and
// the answers the server builds from it are JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/server/Protocol.h"
#include "../test/server/SaxEvents.h"

namespace {

constexpr quendle::detail::PeerMessageLimits kLimits = quendle::detail::kDefaultPeerMessageLimits;

void Require(bool condition) {
  if (!condition) std::abort();
}

// An accepted message against the document nlohmann builds of the same text: the same kind, id, name,
// value and flags, taken from its top-level members.
void RequireAsParsed(std::string_view text, const quendle::detail::PeerMessage& message) {
  using nlohmann::json;
  using Kind = quendle::detail::PeerMessage::Kind;
  const json document = json::parse(text);  // throws, and so fails, if the decoder took what is not JSON
  Require(document.is_object());
  const std::string& kind = document.at("kind").get_ref<const std::string&>();
  Require(kind == (message.kind == Kind::kSet     ? "set"
                   : message.kind == Kind::kHello  ? "hello"
                   : message.kind == Kind::kPeriod ? "period"
                                                   : "ping"));
  Require(document.contains("id") == message.id.has_value());
  if (message.id) Require(std::visit([&](auto id) { return document["id"] == json(id); }, *message.id));
  if (message.kind == Kind::kHello) Require(document.at("role") == (message.console ? "console" : "viewer"));
  if (message.kind == Kind::kPeriod) {
    Require(document.at("prefix") == message.prefix && message.prefix.size() <= kLimits.maxNameBytes);
    Require(document.at("period") == json(message.periodMs) && message.periodMs <= quendle::detail::kMaxPeriodMs);
  }
  if (message.kind != Kind::kSet) return;
  Require(document.at("name") == message.name);
  Require(document.value("retype", false) == message.retype);
  const json& value = document.at("value");
  switch (message.value->type()) {
    case QX_BOOLEAN:
      Require(value.is_boolean() && value.get<bool>() == message.value->GetBoolean());
      break;
    case QX_DOUBLE:
      Require(value.is_number() && value.get<double>() == message.value->GetDouble());
      break;
    case QX_STRING:
      Require(value.is_string() && value.get_ref<const std::string&>() == message.value->GetString());
      break;
    case QX_BOOLEAN_ARRAY:
      Require(value.is_array() && !value.empty() && value.get<std::vector<bool>>() == message.value->GetBooleanArray());
      break;
    case QX_DOUBLE_ARRAY: {
      // An empty JSON array reads as an empty double[], which takes the entry's array type.
      Require(value.is_array());
      const std::vector<double>& numbers = message.value->GetDoubleArray();
      Require(value.size() == numbers.size());
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        Require(value[i].is_number() && value[i].get<double>() == numbers[i] && std::isfinite(numbers[i]));
      }
      break;
    }
    case QX_STRING_ARRAY:
      Require(value.is_array() && !value.empty() &&
              value.get<std::vector<std::string>>() == message.value->GetStringArray());
      break;
    default:
      Require(false);
  }
  Require(!message.value->IsArray() || value.size() <= kLimits.maxArrayElements);
  Require(message.value->Bytes() <= kLimits.maxValueBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string> plain = quendle::testing::PlainEvents(text)) {
    Require(*plain == quendle::testing::NlohmannEvents(text));
  }
  const quendle::detail::PeerMessage message = quendle::detail::ParsePeerMessage(text, kLimits);
  if (!message.error.empty()) {
    Require(!message.value);
    Require(nlohmann::json::accept(quendle::detail::ErrorMessage(message.id, message.error)));
    return 0;
  }
  RequireAsParsed(text, message);
  // A message that writes carries a valid name and value (other kinds carry neither).
  if (message.value) {
    Require(message.value->type() != QX_UNASSIGNED);
    Require(!message.name.empty() && message.name.size() <= kLimits.maxNameBytes);
    Require(message.name.find('\0') == std::string::npos);
    // The update, written as text, reads back as the value the peer sent.
    const nlohmann::json update =
        nlohmann::json::parse(quendle::detail::UpdateMessage({quendle::EntryInfo{0, message.name, message.value}}));
    Require(update.at("entries").at(0).at("value") == nlohmann::json::parse(text).at("value"));
  }
  if (message.id) Require(nlohmann::json::accept(quendle::detail::AckMessage(*message.id)));
  return 0;
}
