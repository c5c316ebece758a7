#include "Diagnosis.h"

#include "WebSocketClient.h"
#include "qxcli/Protocol.h"

namespace qxcli {
namespace {

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1007: return "invalid data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1011: return "internal error";
    case 1013: return "try again later";
    default: return "";
  }
}

std::string ClosedText(int code, const std::string& reason) {
  std::string text = "the server closed the connection";
  if (code != 0) {
    const std::string name = CloseCodeName(code);
    text += " (" + std::to_string(code) + (name.empty() ? "" : " " + name) + ")";
  }
  if (!reason.empty()) text += ": " + EscapeText(reason);
  return text;
}

}  // namespace

ServerClosed::ServerClosed(int code, const std::string& reason)
    : std::runtime_error(ClosedText(code, reason)), code_(code) {}

namespace detail {

std::string UpgradeRefused(unsigned status, std::string_view reason, bool tokenGiven) {
  std::string text = "the server answered HTTP " + std::to_string(status) + " " + EscapeText(reason) +
                     " instead of a WebSocket upgrade; ";
  // However many wrong tokens come, the server answers them 401 (later, or not at all, once it slows
  // them down: docs/protocol.md); they have no status of their own.
  if (status == 401) {
    return text + (tokenGiven ? "it refused the token: check --token or QX_TOKEN against the token in orvex-sim's "
                                "dashboard URL"
                              : "it wants a token: give --token or set QX_TOKEN to the token in orvex-sim's dashboard URL");
  }
  return text + "check the path in --url (orvex-sim's is /ws)";
}

std::string UpgradeUnanswered(const std::string& failure, bool tokenGiven) {
  std::string text = failure + "; check that --url names orvex-sim's port";
  // After a few wrong tokens from one address the server answers the next ones late, or closes without
  // a word, so an unanswered upgrade with a token may be the token's fault.
  if (tokenGiven) text += ", and --token or QX_TOKEN (orvex-sim answers wrong tokens late or not at all once several have failed)";
  return text;
}

std::string Seconds(std::chrono::milliseconds d) { return FormatValue(double(d.count()) / 1000) + " s"; }

}  // namespace detail

}  // namespace qxcli
