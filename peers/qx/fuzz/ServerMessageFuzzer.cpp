// libFuzzer harness of qx's parser of server messages (src/Protocol.cpp): whatever a server sends,
// ParseServerMessage returns a message or throws ProtocolError, and what qx prints of an accepted one
// stays on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "qxcli/Protocol.h"

namespace {

void RequireOneLine(const std::string& text) {
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) std::abort();
}

void Print(const std::vector<qxcli::Entry>& entries) {
  for (const qxcli::Entry& entry : entries) {
    RequireOneLine(qxcli::FormatLine(entry));
    RequireOneLine(qxcli::FormatJson(entry));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qxcli::ServerMessage message;
  try {
    message = qxcli::ParseServerMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const qxcli::ProtocolError&) {
    return 0;
  }
  if (const auto* snapshot = std::get_if<qxcli::Snapshot>(&message)) Print(snapshot->entries);
  if (const auto* update = std::get_if<qxcli::Update>(&message)) Print(update->entries);
  if (const auto* log = std::get_if<qxcli::LogLines>(&message)) {
    for (const qxcli::LogLine& line : log->lines) {
      RequireOneLine(qxcli::FormatLogLine(line));
      RequireOneLine(qxcli::FormatLogJson(line));
    }
  }
  if (const auto* error = std::get_if<qxcli::ServerErrorMessage>(&message)) RequireOneLine(qxcli::EscapeText(error->message));
  return 0;
}
