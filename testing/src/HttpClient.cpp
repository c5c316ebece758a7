/*
 * Sends one HTTP/1.1 request on a connection made for it and copies the answer into an HttpResult.
 * Connecting, writing and reading run one after the other, each with a full kDeadline. A failed
 * connect or write fails the test, while a failed read only leaves the status at 0 for the caller
 * to judge.
 */
#include <algorithm>
#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Sockets.h"
#include "dsqx/testing/WsClient.h"

namespace dsqx::testing {
namespace {

namespace http = boost::beast::http;
using namespace detail;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast through unsigned char is needed: std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

HttpResult HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                       const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  HttpResult result;
  auto ec = RunFor(ioc, socket, kDeadline, [&](auto handler) { socket.async_connect(Loopback(port), handler); });
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return result;
  }
  http::request<http::empty_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  // Set last, so that a caller's Host or Connection replaces the defaults above.
  for (const auto& [name, value] : headers) request.set(name, value);
  ec = RunFor(ioc, socket, kDeadline, [&](auto handler) { http::async_write(socket, request, handler); });
  if (ec) {
    ADD_FAILURE() << "send request: " << ec.message();
    return result;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // The answer to a HEAD may give a Content-Length yet has no body; without this the read would
  // wait for one.
  if (method == "HEAD") parser.skip(true);
  ec = RunFor(ioc, socket, kDeadline, [&](auto handler) { http::async_read(socket, buffer, parser, handler); });
  if (ec) return result;
  const auto& response = parser.get();
  result.status = response.result_int();
  // Of a field sent twice, the later value stays.
  for (const auto& field : response) result.headers[Lower(field.name_string())] = std::string(field.value());
  result.body = response.body();
  return result;
}

bool Connectable(uint16_t port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  return !RunFor(ioc, socket, kDeadline, [&](auto handler) { socket.async_connect(Loopback(port), handler); });
}

}  // namespace dsqx::testing
