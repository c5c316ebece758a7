// libFuzzer harness of the server's decoder of peer messages (src/server/Protocol.cpp): whatever a peer
// sends, ParsePeerMessage returns a refusal or a valid set without throwing, and the answers the server
// builds from it are JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../src/server/Protocol.h"

namespace {

constexpr std::size_t kMaxNameBytes = 255;  // the server's default

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quendle::detail::PeerMessage message = quendle::detail::ParsePeerMessage(text, kMaxNameBytes);
  if (!message.error.empty()) {
    Require(!message.value);
    Require(nlohmann::json::accept(quendle::detail::ErrorMessage(message.id, message.error)));
    return 0;
  }
  // A message that writes carries a valid name and value (other kinds carry neither).
  if (message.value) {
    Require(message.value->type() != QX_UNASSIGNED);
    Require(!message.name.empty() && message.name.size() <= kMaxNameBytes);
    Require(message.name.find('\0') == std::string::npos);
    Require(nlohmann::json::accept(quendle::detail::UpdateMessage({quendle::EntryInfo{0, message.name, message.value}})));
  }
  if (message.id) Require(nlohmann::json::accept(quendle::detail::AckMessage(*message.id)));
  return 0;
}
