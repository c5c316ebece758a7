#include "HttpAnswer.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "Access.h"
#include "Origin.h"

namespace quendle::detail {
namespace {

namespace beast = boost::beast;

// A write stream that keeps what is written: Beast writes a response to it as to a socket.
struct StringSink {
  std::string& out;
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    const std::size_t size = boost::asio::buffer_size(buffers);
    const std::size_t at = out.size();
    out.resize(at + size);
    boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, size), buffers);
    return size;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
};

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// Every answer carries these; `keepAlive` says whether the connection takes another request.
template <class Body>
HttpAnswer Finish(http::response<Body> response, bool keepAlive) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(keepAlive);
  return HttpAnswer{HttpResponse(std::move(response)), keepAlive};
}

// A header an answer carries besides those every answer has.
struct Extra {
  http::field field;
  const char* value;
};

// A short plain-text answer; a HEAD request gets its headers only.
HttpAnswer Plain(http::status status, std::string body, const HttpRequest& request, bool keepAlive,
                 std::optional<Extra> extra = std::nullopt) {
  const bool head = request.method() == http::verb::head;
  http::response<http::string_body> response{status, request.version() ? request.version() : 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (extra) response.set(extra->field, extra->value);
  response.content_length(body.size());
  if (!head) response.body() = std::move(body);
  // For HEAD, Content-Length stays that of the body a GET would get; none is sent.
  return Finish(std::move(response), keepAlive);
}

// Why a request cannot be answered as it stands, as the HTTP/1.1 standard (RFC 7230) says: nothing if
// it is sound.
const char* Malformed(const HttpRequest& request) {
  const std::size_t hosts = request.count(http::field::host);
  if (hosts > 1) return "more than one Host header; send exactly one\n";
  if (hosts == 0 && request.version() >= 11) return "an HTTP/1.1 request needs a Host header\n";
  const bool transferEncoding = request.count(http::field::transfer_encoding) > 0;
  if (transferEncoding && request.count(http::field::content_length) > 0) {
    return "both Content-Length and Transfer-Encoding; send one of them\n";
  }
  if (transferEncoding && !request.chunked()) return "a Transfer-Encoding that does not end in chunked\n";
  return nullptr;
}

// Without the right token: 401 and nothing else, whatever was asked for.
HttpAnswer Unauthorized(const HttpRequest& request) {
  HttpAnswer answer = Plain(http::status::unauthorized,
                            "this server needs its token: open the dashboard URL its host printed (the one with "
                            "?token=), or send the header Authorization: Bearer TOKEN\n",
                            request, false, Extra{http::field::www_authenticate, "Bearer"});
  answer.tokenRefused = true;
  return answer;
}

// A page asked for with the right token in its URL: the same address without it, and the cookie that
// carries it from now on, so that the token leaves the address bar and the browser's history.
HttpAnswer SetTokenCookie(const HttpRequest& request, const HttpSite& site) {
  http::response<http::empty_body> response{http::status::see_other, request.version()};
  response.set(http::field::location, WithoutToken(request.target()));
  response.set(http::field::set_cookie, site.cookieName + "=" + site.accessToken + "; Path=/; HttpOnly; SameSite=Strict" +
                                            (site.secure ? "; Secure" : ""));
  response.content_length(0);
  return Finish(std::move(response), false);
}

// The attachment's name with nothing that could end the header or its quotes.
std::string SafeFileName(std::string_view name) {
  std::string safe;
  for (char c : name.substr(0, 200)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      safe += c;
    }
  }
  return safe;
}

// Why a WebSocket library would refuse this upgrade (RFC 6455, section 4.2.1), checked here so that the
// refusal is ours, with the headers of every answer: the same rules Beast applies, in its order.
std::optional<HttpAnswer> RefusedUpgrade(const HttpRequest& request, bool bodyFollows) {
  const auto refuse = [&](std::string why) { return Plain(http::status::bad_request, std::move(why), request, false); };
  if (request.version() != 11) return refuse("a WebSocket upgrade is an HTTP/1.1 request\n");
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return refuse("the upgrade has no Sec-WebSocket-Key\n");
  // A key is 16 bytes in base64: 24 characters.
  if (key->value().size() > 24) return refuse("the upgrade's Sec-WebSocket-Key is longer than 24 characters\n");
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return refuse("the upgrade has no Sec-WebSocket-Version; send 13\n");
  if (version->value() != "13") {
    return Plain(http::status::upgrade_required, "only WebSocket version 13 is spoken here\n", request, false,
                 Extra{http::field::sec_websocket_version, "13"});
  }
  // Its bytes would be taken for the peer's first frames; requests with a body are never read on.
  if (bodyFollows) return refuse("an upgrade request has no body; send none\n");
  return std::nullopt;
}

HttpAnswer Serve(const HttpRequest& request, bool keepAlive, const HttpSite& site) {
  const StaticFile* file = site.files.Find(request.target());
  const int fd = file ? site.files.Open(*file) : -1;
  http::file_body::value_type body;
  beast::error_code ec;
  if (fd >= 0) {
    beast::file opened;
    opened.native_handle(fd);
    body.reset(std::move(opened), ec);
  }
  if (fd < 0 || ec) return Plain(http::status::not_found, "not found\n", request, keepAlive);

  if (request.method() == http::verb::head) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, file->contentType);
    response.content_length(body.size());
    return Finish(std::move(response), keepAlive);
  }
  http::response<http::file_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, file->contentType);
  response.body() = std::move(body);
  response.prepare_payload();
  return Finish(std::move(response), keepAlive);
}

}  // namespace

void PrepareParser(HttpRequestParser& parser, const HttpSite& site) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(site.maxHeaderBytes, UINT32_MAX)));
}

bool IsRequestError(beast::error_code ec) {
  if (ec.category() != beast::error_code(http::error::need_more).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

HttpAnswer AnswerUnreadable(beast::error_code ec, const HttpRequest& partial) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return Plain(http::status::request_header_fields_too_large, "request header too large\n", partial, false);
  }
  return Plain(http::status::bad_request, "malformed request: " + ec.message() + "\n", partial, false);
}

HttpAnswer Answer(const HttpRequest& request, bool bodyFollows, const HttpSite& site) {
  if (const char* why = Malformed(request)) return Plain(http::status::bad_request, why, request, false);
  if (site.accessToken.empty()) return AnswerAllowed(request, bodyFollows, site);
  const AccessClaim claim = ClaimAccess(request, site.accessToken, site.cookieName);
  if (!claim.granted) return Unauthorized(request);
  const bool page = request.method() == http::verb::get || request.method() == http::verb::head;
  HttpAnswer answer = claim.inQuery && page && !beast::websocket::is_upgrade(request) ? SetTokenCookie(request, site)
                                                                                       : AnswerAllowed(request, bodyFollows, site);
  answer.tokenGranted = true;
  return answer;
}

HttpAnswer AnswerAllowed(const HttpRequest& request, bool bodyFollows, const HttpSite& site) {
  if (beast::websocket::is_upgrade(request)) {
    if (PathOf(request.target()) != "/ws") return Plain(http::status::not_found, "not found\n", request, false);
    std::optional<std::string_view> origin;
    if (const auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
    if (!IsOriginAllowed(origin, request[http::field::host], site.allowedOrigins, site.secure)) {
      return Plain(http::status::forbidden,
                   "this page's origin may not open a WebSocket here; allow it with the server's allowed origins\n",
                   request, false);
    }
    if (auto refused = RefusedUpgrade(request, bodyFollows)) return std::move(*refused);
    return HttpAnswer{std::nullopt, false};
  }
  const http::verb method = request.method();
  if (method == http::verb::unknown) {
    return Plain(http::status::not_implemented, "unknown method; only GET and HEAD are served\n", request, false);
  }
  if (method != http::verb::get && method != http::verb::head) {
    return Plain(http::status::method_not_allowed, "only GET and HEAD are served\n", request, false,
                 Extra{http::field::allow, "GET, HEAD"});
  }
  // A request with a body is answered, but its body is not read: the connection ends after it.
  const bool keepAlive = request.keep_alive() && !bodyFollows;
  const std::string_view path = PathOf(request.target());
  for (const HttpRoute& route : site.routes) {
    if (route.prefix.empty() || !path.starts_with(route.prefix)) continue;
    std::optional<std::string_view> origin;
    if (const auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
    if (!IsRouteRequestAllowed(origin, request[http::field::host], site.allowedOrigins, site.secure)) {
      return Plain(http::status::forbidden,
                   "this request's Origin or Host is not the server's own: use the address orvex-sim printed, or "
                   "allow the origin with the server's allowed origins\n",
                   request, false);
    }
    return HttpAnswer{std::nullopt, keepAlive, &route};
  }
  return Serve(request, keepAlive, site);
}

HttpAnswer RoutedAnswer(HttpRouteResponse routed, unsigned version, bool head, bool keepAlive) {
  const unsigned status = routed.status >= 200 && routed.status <= 599 ? static_cast<unsigned>(routed.status) : 500;
  const auto describe = [&](auto& response) {
    response.result(status);
    response.set(http::field::content_type, routed.contentType.empty() ? "application/octet-stream" : routed.contentType);
    if (const std::string name = SafeFileName(routed.attachment); !name.empty()) {
      response.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
    }
  };
  if (routed.fd >= 0) {
    http::file_body::value_type body;
    beast::file file;
    file.native_handle(routed.fd);  // owned from here on
    beast::error_code ec;
    body.reset(std::move(file), ec);
    if (ec) {
      HttpRequest request{http::verb::get, "/", version};
      return Plain(http::status::internal_server_error, "the answer's file cannot be read: " + ec.message() + "\n", request, false);
    }
    if (head) {
      http::response<http::empty_body> response{http::status::ok, version};
      describe(response);
      response.content_length(body.size());
      return Finish(std::move(response), keepAlive);
    }
    http::response<http::file_body> response{http::status::ok, version};
    describe(response);
    response.body() = std::move(body);
    response.prepare_payload();
    return Finish(std::move(response), keepAlive);
  }
  http::response<http::string_body> response{http::status::ok, version};
  describe(response);
  response.content_length(routed.body.size());
  if (!head) response.body() = std::move(routed.body);
  return Finish(std::move(response), keepAlive);
}

std::string WrittenText(HttpResponse& response) {
  std::string text;
  std::visit(
      [&](auto& each) {
        StringSink sink{text};
        beast::error_code ec;
        http::write(sink, each, ec);
      },
      response);
  return text;
}

HttpExchange AnswerBytes(std::string_view bytes, const HttpSite& site) {
  HttpRequestParser parser;
  PrepareParser(parser, site);
  beast::error_code ec;
  std::size_t used = 0;
  // As a stream delivers them: the parser may take the bytes in more than one call.
  while (!ec && !parser.is_header_done() && used < bytes.size()) {
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
  }
  // The server reads into a buffer of maxHeaderBytes; what does not fit is refused as too large.
  if (!ec && !parser.is_header_done() && bytes.size() >= site.maxHeaderBytes) ec = http::error::buffer_overflow;
  HttpExchange exchange;
  HttpAnswer answer;
  if (ec) {
    if (!IsRequestError(ec)) return exchange;
    answer = AnswerUnreadable(ec, parser.get());
  } else if (!parser.is_header_done()) {
    return exchange;
  } else {
    answer = Answer(parser.get(), !parser.is_done(), site);
  }
  exchange.complete = true;
  exchange.keepAlive = answer.keepAlive;
  if (answer.route) {
    exchange.routed = true;
    return exchange;
  }
  if (!answer.response) {
    exchange.status = 101;
    return exchange;
  }
  exchange.status = std::visit([](auto& response) { return static_cast<int>(response.result_int()); }, *answer.response);
  exchange.response = WrittenText(*answer.response);
  return exchange;
}

}  // namespace quendle::detail
