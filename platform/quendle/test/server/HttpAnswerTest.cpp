// The server's answers to HTTP requests, in memory: what the standard refuses, the files, the upgrade.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "../../src/server/HttpAnswer.h"

namespace quendle::testing {
namespace {

namespace fs = std::filesystem;

// Each test runs requests as plain text through the server's answering code, with no socket. They
// all work on the same small site: a directory holding one page, one allowed origin and one route
// prefix. A test may add files under root, since TearDown removes the whole directory.
class HttpAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Within one process the path is the same for every test, so SetUp empties it first.
    root = fs::temp_directory_path() / ("quendle-answer-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // The temporary stream is closed at the end of this statement, so the page is complete on disk
    // before StaticFiles is given the directory.
    std::ofstream(root / "index.html") << "<p>hi</p>";
    files = quendle::detail::StaticFiles(root.string());
  }
  void TearDown() override { fs::remove_all(root); }

  // Takes the exact bytes of a request, blank line included, and returns what the server decided
  // and wrote. The 1024 bounds the request header: the tests that send more than that, or fill it
  // without finishing, expect 431.
  quendle::detail::HttpExchange Answer(const std::string& request) {
    return quendle::detail::AnswerBytes(request, quendle::detail::HttpSite{files, origins, 1024, routes});
  }

  fs::path root;
  quendle::detail::StaticFiles files;
  // This one entry matters in two ways: a page whose Origin equals it may upgrade, and its host
  // name is accepted as the Host of a routed request.
  std::vector<std::string> origins = {"http://dash.example"};
  // The handler does nothing, because the tests here check only whether a request is marked as
  // routed, not what a host would reply.
  std::vector<quendle::HttpRoute> routes = {{"/api/", [](const std::string&, auto) {}}};
};

// Every line ends in CRLF but the blank line that closes the header is left out, so each case can
// put its own fields before or after this block and then add "\r\n". Host and Origin are left to
// the case. The key has 24 characters, the length the handshake needs.
const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

TEST_F(HttpAnswer, EachRequestGetsTheStatusTheStandardGivesIt) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    // Whether the connection may carry another request after this answer. It is false for an
    // upgrade too.
    bool keepAlive;
  };
  // A message whose length can be read in two ways, such as Content-Length beside
  // Transfer-Encoding in either order, gets 400 and a close, since the start of the next request
  // would be in doubt. A GET with a body is still answered 200, but its connection is not kept for
  // a further request. The oversized header carries 2000 bytes of padding against the 1024
  // allowed, and the long key has 25 characters instead of 24.
  const std::vector<Case> cases = {
      {"file", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, true},
      {"file, closing", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, false},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 200, false},
      {"missing", "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n", 404, true},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, false},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, false},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"Content-Length and chunked", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false},
      {"chunked and Content-Length", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, false},
      {"Content-Length and gzip", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 400, false},
      {"a coding that is not chunked last", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400, false},
      {"two Content-Lengths", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400, false},
      {"a body", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 200, false},
      {"POST", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405, false},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", 405, false},
      {"an unknown method", "BREW / HTTP/1.1\r\nHost: a\r\n\r\n", 501, false},
      {"not HTTP", "hello there\r\n\r\n", 400, false},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400, false},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400, false},
      {"header too large", "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n", 431, false},
      {"upgrade", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:7373\r\n" + kUpgrade + "\r\n", 101, false},
      {"upgrade from an allowed page", "GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://dash.example\r\n" + kUpgrade + "\r\n", 101, false},
      {"upgrade from another page", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n" + kUpgrade + "\r\n", 403, false},
      {"upgrade elsewhere", "GET /other HTTP/1.1\r\nHost: a\r\n" + kUpgrade + "\r\n", 404, false},
      {"upgrade without Host", "GET /ws HTTP/1.1\r\n" + kUpgrade + "\r\n", 400, false},
      {"upgrade by POST", "POST /ws HTTP/1.1\r\nHost: a\r\n" + kUpgrade + "\r\n", 405, false},
      // What the WebSocket handshake refuses is refused here, as every other answer.
      {"upgrade without a key", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n", 400, false},
      {"upgrade with a long key", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: " + std::string(25, 'k') + "\r\nSec-WebSocket-Version: 13\r\n\r\n", 400, false},
      {"upgrade without a version", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 400, false},
      {"upgrade to another version", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n", 426, false},
      {"upgrade in HTTP/1.2", "GET /ws HTTP/1.2\r\nHost: a\r\n" + kUpgrade + "\r\n", 400, false},
      {"upgrade with a body", "GET /ws HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n" + kUpgrade + "\r\nabc", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quendle::detail::HttpExchange exchange = Answer(c.request);
    EXPECT_TRUE(exchange.complete);
    EXPECT_EQ(exchange.status, c.status);
    EXPECT_EQ(exchange.keepAlive, c.keepAlive);
    // An accepted upgrade leaves the response empty, so the header checks below would fail on it
    // and are skipped.
    if (c.status == 101) {
      EXPECT_EQ(exchange.response, "");
      continue;
    }
    EXPECT_TRUE(exchange.response.starts_with("HTTP/1.")) << exchange.response;
    EXPECT_NE(exchange.response.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(exchange.response.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(exchange.response.find("Server:"), std::string::npos) << exchange.response;
    // Checks both directions: the 426 answer must name version 13, so that the client can try
    // again with it, and no other answer may name it.
    EXPECT_EQ(exchange.response.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos, c.status == 426);
    if (c.request.find(" HTTP/1.1\r\n") != std::string::npos) {  // HTTP/1.0 closes unless told otherwise
      // HTTP/1.1 keeps a connection open by default, so the close field must be there exactly when
      // keepAlive is false.
      EXPECT_EQ(exchange.response.find("Connection: close\r\n") != std::string::npos, !c.keepAlive) << exchange.response;
    }
  }
}

TEST_F(HttpAnswer, AnswersCarryTheFileOrSayWhyAndHeadGetsNoBody) {
  const auto get = Answer("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(get.response.starts_with("HTTP/1.1 200 OK\r\n")) << get.response;
  EXPECT_NE(get.response.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(get.response.ends_with("\r\n\r\n<p>hi</p>")) << get.response;

  const auto head = Answer("HEAD /index.html HTTP/1.1\r\nHost: a\r\n\r\n");
  // The 9 is the size of "<p>hi</p>": HEAD announces the length that GET would send, though no
  // body follows.
  EXPECT_NE(head.response.find("Content-Length: 9\r\n"), std::string::npos) << head.response;
  EXPECT_TRUE(head.response.ends_with("\r\n\r\n")) << head.response;

  const auto headMissing = Answer("HEAD /nope HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(headMissing.response.starts_with("HTTP/1.1 404")) << headMissing.response;
  EXPECT_NE(headMissing.response.find("Content-Length: 10\r\n"), std::string::npos) << headMissing.response;
  EXPECT_TRUE(headMissing.response.ends_with("\r\n\r\n")) << "a HEAD answer carries no body: " << headMissing.response;

  // Found by the fuzzer: a HEAD request that cannot be parsed gets no body either.
  const auto headMalformed = Answer("HEAD /main.js HTTP/1.1\r\nHost: localhost\r\x15\nConnection: close\r\n\r\n");
  // The \x15 between CR and LF breaks a header field after the request line has already said HEAD,
  // so the refusal must still leave out its text.
  EXPECT_TRUE(headMalformed.response.starts_with("HTTP/1.1 400")) << headMalformed.response;
  EXPECT_TRUE(headMalformed.response.ends_with("\r\n\r\n")) << headMalformed.response;

  const auto post = Answer("POST / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(post.response.find("Allow: GET, HEAD\r\n"), std::string::npos) << post.response;
  EXPECT_TRUE(post.response.ends_with("only GET and HEAD are served\n")) << post.response;

  const auto noHost = Answer("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(noHost.response.ends_with("an HTTP/1.1 request needs a Host header\n")) << noHost.response;
}

TEST_F(HttpAnswer, AnIncompleteRequestIsNotAnswered) {
  for (const std::string& part : {std::string(), std::string("GET / HTTP/1.1\r\nHost: a\r\n"), std::string("GE")}) {
    SCOPED_TRACE(part);
    const auto exchange = Answer(part);
    EXPECT_FALSE(exchange.complete);
    // Status 0 means that nothing has been answered. A routed request has status 0 as well, so
    // complete is what tells the two apart.
    EXPECT_EQ(exchange.status, 0);
    EXPECT_EQ(exchange.response, "");
  }
  // An unfinished header as large as the server's buffer is refused as too large.
  EXPECT_EQ(Answer("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1024, 'x')).status, 431);
}

// The host's routes take their prefix's GET and HEAD requests, from the server's own page or a tool, and
// nothing that a page elsewhere, or one a rebound DNS name serves, could read.
TEST_F(HttpAnswer, RoutesTakeTheirRequestsUnderTheServersRules) {
  // Routes are stricter than files about Host: an HTTP/1.0 request without one gets a file but not
  // a route. The name dash.example passes because it is the host of the allowed origin, while
  // rebound.example matches nothing and gets 403. "/apix" lacks the prefix's second slash and is
  // looked up as a file, hence 404. An upgrade under the prefix is not routed either.
  const struct {
    const char* name;
    std::string request;
    bool routed;
    int status;
  } cases[] = {
      {"from a tool", "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:7373\r\n\r\n", true, 0},
      {"HEAD", "HEAD /api/sessions HTTP/1.1\r\nHost: localhost:7373\r\n\r\n", true, 0},
      {"from the server's page", "GET /api/x?y=1 HTTP/1.1\r\nHost: [::1]:7373\r\nOrigin: http://[::1]:7373\r\n\r\n", true, 0},
      {"by an allowed origin's name", "GET /api/x HTTP/1.1\r\nHost: dash.example\r\n\r\n", true, 0},
      {"from another page", "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", false, 403},
      {"by a name no origin allows", "GET /api/x HTTP/1.1\r\nHost: rebound.example:7373\r\n\r\n", false, 403},
      {"without Host", "GET /api/x HTTP/1.0\r\n\r\n", false, 403},
      {"POST", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 405},
      {"not the prefix", "GET /apix HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 404},
      {"an upgrade", "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exchange = Answer(c.request);
    EXPECT_TRUE(exchange.complete);
    EXPECT_EQ(exchange.routed, c.routed);
    EXPECT_EQ(exchange.status, c.status) << exchange.response;
    if (c.routed) {
      EXPECT_EQ(exchange.response, "");
    }
  }
}

// A route's answer as written: its status and type, the headers every answer has, a safe attachment name,
// a file's bytes, and no body for HEAD.
TEST_F(HttpAnswer, RoutedAnswersCarryTheHostsAnswer) {
  const auto written = [](quendle::HttpRouteResponse routed, bool head) {
    // The 11 is Beast's number for HTTP/1.1, which is why the status lines below begin with that
    // version.
    quendle::detail::HttpAnswer answer = quendle::detail::RoutedAnswer(std::move(routed), 11, head, true);
    return quendle::detail::WrittenText(*answer.response);
  };
  // The fields are status, content type, body text, file descriptor and attachment name. A
  // descriptor of -1 means that the body text is the answer.
  const std::string json = written({404, "application/json", R"({"error":"no"})", -1, {}}, false);
  EXPECT_TRUE(json.starts_with("HTTP/1.1 404 Not Found\r\n")) << json;
  EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(json.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_TRUE(json.ends_with("\r\n\r\n{\"error\":\"no\"}")) << json;
  const std::string head = written({200, "application/json", "{}", -1, {}}, true);
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // 42 is no valid HTTP status, which has three digits, so the client gets a 500 instead.
  EXPECT_TRUE(written({42, "text/plain", "", -1, {}}, false).starts_with("HTTP/1.1 500"));

  const fs::path csv = root / "answer.csv";
  std::ofstream(csv) << "a,b\r\n1,2\r\n";
  const int fd = ::open(csv.c_str(), O_RDONLY);
  // A failed open gives -1, which would read as an answer without a file, so the test stops here.
  ASSERT_GE(fd, 0);
  const std::string file = written({200, "text/csv", "", fd, "orvex \"sim\"\r\n../x.csv"}, false);
  // The quotes, the space, the CR and LF and the slash are dropped, while letters and dots stay. A
  // quote would end the filename value early, and a line break would start a new header field.
  EXPECT_NE(file.find("Content-Disposition: attachment; filename=\"orvexsim..x.csv\"\r\n"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("\r\n\r\na,b\r\n1,2\r\n")) << file;
}

}  // namespace
}  // namespace quendle::testing
