// libFuzzer harness of the recordings API's decoder of request targets (src/ApiRequest.cpp): whatever a
// browser sends, ParseApiRequest refuses it with a 400 or 404 and a reason, or returns a request whose
// session id has the one form an id has (so that the file it maps to stays in the recording folder), whose
// entry name is within bounds, and whose moment is in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "../src/ApiRequest.h"
#include "recorder/SessionFolder.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using orvex::recorder::detail::ApiError;
  using orvex::recorder::detail::ApiRequest;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto parsed = orvex::recorder::detail::ParseApiRequest(target);
  if (const auto* error = std::get_if<ApiError>(&parsed)) {
    Require(error->status == 400 || error->status == 404);
    Require(!error->message.empty() && error->message.size() < 1024);
    return 0;
  }
  const ApiRequest& request = std::get<ApiRequest>(parsed);
  Require(target.starts_with("/api/sessions"));
  if (request.what == ApiRequest::What::kSessions) {
    Require(request.id.empty());
    return 0;
  }
  Require(orvex::recorder::IsSessionId(request.id));
  Require(request.id.find_first_not_of("0123456789-") == std::string::npos);
  const orvex::recorder::SessionFolder folder("/recordings");
  Require(folder.PathOf(request.id).starts_with("/recordings/" + request.id));
  if (request.what == ApiRequest::What::kSeries) {
    Require(!request.name.empty() && request.name.size() <= orvex::recorder::detail::kMaxRequestNameBytes);
    Require(request.name.find('\0') == std::string::npos);
  } else {
    Require(request.name.empty());
  }
  Require(request.atUs >= 0 && request.atUs % 1000 == 0);
  if (request.what != ApiRequest::What::kTable) Require(request.atUs == 0);
  return 0;
}
