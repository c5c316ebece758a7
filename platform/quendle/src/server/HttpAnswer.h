// How the server answers an HTTP request: the static files, the refusals, and whether an upgrade to a
// WebSocket is accepted. No I/O but reading the files served: HttpConnection.cpp reads requests from
// sockets and writes these answers, and AnswerBytes runs the same code on a request held in memory
// (tests, the fuzzer). Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "StaticFiles.h"
#include "quendle/Server.h"

namespace quendle::detail {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::empty_body>;
using HttpRequestParser = http::request_parser<http::empty_body>;
/// A refusal or a HEAD answer (string or empty body), or a file.
using HttpResponse = std::variant<http::response<http::string_body>, http::response<http::empty_body>,
                                  http::response<http::file_body>>;

/// What the answers depend on besides the request.
struct HttpSite {
  const StaticFiles& files;
  const std::vector<std::string>& allowedOrigins;
  std::size_t maxHeaderBytes;
  const std::vector<HttpRoute>& routes;
  /// Not empty: every request needs it (Access.h), or gets 401 and nothing else.
  std::string accessToken = {};
  /// The cookie that carries it for a page (AccessCookieName).
  std::string cookieName = {};
  /// The server speaks TLS: the cookie is marked Secure, and its own pages are https ones.
  bool secure = false;
};

struct HttpAnswer {
  std::optional<HttpResponse> response;  ///< none: accept the WebSocket upgrade, or hand it to `route`
  bool keepAlive = false;                ///< read the next request on this connection afterwards
  const HttpRoute* route = nullptr;      ///< the host's route that answers it (ServerSettings::routes)
  bool tokenRefused = false;             ///< a 401: the request had no right token (the server slows these)
  bool tokenGranted = false;             ///< the request had the right token
};

/// A parser for the next request on a connection, as the server reads them: the header only, up to the
/// site's maxHeaderBytes.
void PrepareParser(HttpRequestParser& parser, const HttpSite& site);

/// Whether a failed read of a request header deserves an answer (a malformed or oversized header) rather
/// than a silent close (the peer went away, the deadline passed).
bool IsRequestError(boost::beast::error_code ec);
/// The answer to a header that could not be parsed (IsRequestError): 431 for one over the limit, 400
/// otherwise; the connection ends after it. `partial` is what the parser made of it (a HEAD request,
/// once its request line is read, gets no body).
HttpAnswer AnswerUnreadable(boost::beast::error_code ec, const HttpRequest& partial);
/// The answer to a complete request header. `bodyFollows`: the request has a body, which the server
/// does not read, so the connection ends after the answer (an upgrade with a body is refused). An
/// upgrade is accepted only if Beast's handshake would accept it: every refusal is made here.
HttpAnswer Answer(const HttpRequest& request, bool bodyFollows, const HttpSite& site);
/// Answer, for a request that may use the server (it had the right token, or none is needed).
HttpAnswer AnswerAllowed(const HttpRequest& request, bool bodyFollows, const HttpSite& site);

/// A route's answer as the server writes it: the status, the type, the body or the file (which the
/// response then owns), the attachment's name and the headers every answer has. `head`: the headers alone.
HttpAnswer RoutedAnswer(HttpRouteResponse response, unsigned version, bool head, bool keepAlive);

/// The response as it would be written to the socket (a file's bytes included).
std::string WrittenText(HttpResponse& response);

/// One exchange in memory.
struct HttpExchange {
  bool complete = false;  ///< the bytes held a whole request header, or one that cannot be parsed
  int status = 0;         ///< the answer's status; 101 for an accepted upgrade; 0 for one handed to a route
  bool routed = false;    ///< handed to one of the host's routes, which answers it
  std::string response;   ///< the answer as written to the socket; empty for an upgrade (Beast's to write)
  bool keepAlive = false;
};

/// The first request in `bytes`, read and answered as the server does.
HttpExchange AnswerBytes(std::string_view bytes, const HttpSite& site);

}  // namespace quendle::detail
