// libFuzzer harness of the server's HTTP request path (src/server/HttpAnswer.cpp), run as the server
// runs it on the bytes a connection sends: whatever they are, AnswerBytes either waits for more or
// answers with one of the statuses the server gives, as one well-formed HTTP response that closes the
// connection unless it may take another request; a file is served only whole and only from the folder.
// Each input goes to a site that asks for a token too: without it, nothing but 401; with it in the URL,
// a redirect to the same page of this server, never elsewhere, and never with the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "../src/server/HttpAnswer.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

void Require(bool condition) {
  if (!condition) std::abort();
}

// A folder like the dashboard's, made once per process and removed at exit.
struct Site {
  fs::path root = fs::temp_directory_path() / ("quendle-fuzz-http-" + std::to_string(::getpid()));
  std::map<std::string, std::string> contents;  // file name -> what it holds
  quendle::detail::StaticFiles files;
  std::vector<std::string> origins = {"http://dash.example:8080"};
  // A route of the host's, as orvex-sim has one for its recordings; AnswerBytes never calls it.
  std::vector<quendle::HttpRoute> routes = {{"/api/", [](const std::string&, auto) {}}};

  Site() {
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    contents = {{"index.html", "<!doctype html><title>t</title>"}, {"main.js", "export {};"},
                {"sub/page.html", "<p>sub</p>"}, {"my file.txt", "spaced"}};
    for (const auto& [name, text] : contents) std::ofstream(root / name) << text;
    files = quendle::detail::StaticFiles(root.string());
  }
  ~Site() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Site* site = nullptr;

// Whether the bytes hold a request header that reads as HEAD.
bool IsHead(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return parser.is_header_done() && parser.get().method() == http::verb::head;
}

// The bytes answered by a site that asks for a token (`token` not empty) or by one that does not.
void Check(std::string_view bytes, std::string_view token) {
  quendle::detail::HttpSite http{site->files, site->origins, 8192, site->routes};
  http.accessToken = std::string(token);
  http.cookieName = "quendle-token-7373";
  const quendle::detail::HttpExchange exchange = quendle::detail::AnswerBytes(bytes, http);
  if (!exchange.complete) {
    Require(exchange.status == 0 && exchange.response.empty() && !exchange.routed);
    return;
  }
  if (exchange.routed) {
    // The host answers it: nothing is written here, and only GET or HEAD under the route's prefix get there.
    Require(exchange.status == 0 && exchange.response.empty());
    return;
  }
  if (exchange.status == 101) {
    Require(exchange.response.empty() && !exchange.keepAlive);
    return;
  }
  const int status = exchange.status;
  Require(status == 200 || status == 400 || status == 403 || status == 404 || status == 405 || status == 426 ||
          status == 431 || status == 501 || (!token.empty() && (status == 401 || status == 303)));
  Require(exchange.keepAlive == false || status == 200 || status == 404);

  // The response as a client reads it: one whole message, of that status, with the headers every answer
  // has. To a request that reads as HEAD it has no body; to one that cannot be read, it may have one.
  const bool head = IsHead(bytes);
  std::optional<http::response_parser<http::string_body>> parser;
  bool whole = false;
  for (const bool skip : {head, true}) {
    parser.emplace();
    parser->eager(true);
    parser->skip(skip);
    boost::beast::error_code ec;
    const std::size_t used = parser->put(boost::asio::buffer(exchange.response), ec);
    whole = !ec && parser->is_done() && used == exchange.response.size();
    if (whole || head) break;  // only an unreadable request's answer may need the second reading
  }
  Require(whole);
  const auto& response = parser->get();
  Require(static_cast<int>(response.result_int()) == status);
  Require(response.keep_alive() == exchange.keepAlive);
  if (status == 303) {
    // The page's own address without its token, on this server only.
    const std::string_view location = response[http::field::location];
    Require(location.starts_with('/') && !location.starts_with("//"));
    const std::size_t query = location.find('?');
    if (query != std::string_view::npos) {
      const std::string params = "&" + std::string(location.substr(query + 1));
      Require(params.find("&token=") == std::string::npos);
    }
    return;
  }
  Require(response["X-Content-Type-Options"] == "nosniff");
  if (status == 401) Require(exchange.response.find(token) == std::string::npos);
  if (status == 200 && !head) {
    bool isAFile = false;
    for (const auto& [name, text] : site->contents) isAFile = isAFile || response.body() == text;
    Require(isAFile);
  }
  if (head) Require(response.body().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Site made;
  site = &made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes, "");
  Check(bytes, "fuzz-token-0123456789");
  return 0;
}
