// The HTTP side of the server: which WebSocket upgrades are accepted, and which files are served.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

namespace fs = std::filesystem;

using ServerOrigin = ServerTest;

// One server runs through the whole table, and each row opens its own connection with a chosen
// Origin and Host. The rows expect an upgrade when no Origin is sent, when the origin is listed,
// or when it matches a Host that is localhost or an IP literal. A matching name alone is not
// enough: evil.example agrees with itself and still gets 403.
TEST_F(ServerOrigin, UpgradeIsRefusedUnlessTheOriginIsTheServersOwnOrAllowed) {
  quendle::ServerSettings settings = PatientSettings();
  // An entry is a whole origin, port included: the rows expect 101 for port 8080 and 403 for 8081.
  settings.allowedOrigins = {"http://dash.example:8080"};
  Restart(settings);
  // Read after Restart, because the rows must name the port of the server that is running now.
  const std::string p = std::to_string(port());
  struct Case {
    std::optional<std::string> origin;
    // nullopt leaves the client's default in place, while an empty string is a value of its own:
    // the row that pairs it with an own origin expects 403.
    std::optional<std::string> host;  // as the browser sends it; the connection goes to 127.0.0.1 anyway
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 101},                                  // a program, not a browser
      {std::nullopt, "evil.example:" + p, 101},
      {"http://127.0.0.1:" + p, "127.0.0.1:" + p, 101},                   // own origin, IP literal
      {"http://localhost:" + p, "localhost:" + p, 101},
      {"http://localhost:" + p, "LOCALHOST:" + p, 101},
      {"http://[::1]:" + p, "[::1]:" + p, 101},
      {"http://192.0.2.7:" + p, "192.0.2.7:" + p, 101},                   // reached by a LAN address
      {"http://dash.example:8080", "127.0.0.1:" + p, 101},                // allowed
      {"http://evil.example", "127.0.0.1:" + p, 403},                     // another page
      {"http://evil.example:" + p, "evil.example:" + p, 403},             // DNS name: could be rebound
      {"http://127.0.0.1:1", "127.0.0.1:" + p, 403},                      // another port
      {"https://127.0.0.1:" + p, "127.0.0.1:" + p, 403},
      {"null", "127.0.0.1:" + p, 403},
      {"http://127.0.0.1:" + p, std::string(), 403},
      {"http://dash.example:8081", "127.0.0.1:" + p, 403},
      {"http://127.1:" + p, "127.1:" + p, 403},                           // not a literal inet_pton takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no origin)") + " / Host " + c.host.value_or("(default)"));
    // Starts at 0, which no row expects, so a connection that gets no status at all fails the
    // check.
    int status = 0;
    ConnectOptions options;
    options.origin = c.origin;
    options.host = c.host;
    auto peer = WsClient::Connect(port(), options, &status);
    EXPECT_EQ(status, c.status);
    // A client object must exist for 101 and must be null for 403, so the status and the returned
    // peer cannot disagree.
    EXPECT_EQ(peer != nullptr, c.status == 101);
    if (peer) {
      // Reading the first message shows that the connection works past the handshake. A missing
      // kind compares as an empty string and fails.
      EXPECT_EQ(peer->ReadJson().value("kind", ""), "snapshot");
    }
  }
}

// The path decides and the query does not: /socket gets 404, while /ws?client=test upgrades like
// plain /ws.
TEST_F(ServerOrigin, UpgradeOnAnotherPathIsNotFound) {
  int status = 0;
  ConnectOptions options;
  options.target = "/socket";
  EXPECT_FALSE(WsClient::Connect(port(), options, &status));
  EXPECT_EQ(status, 404);
  options.target = "/ws?client=test";
  EXPECT_TRUE(WsClient::Connect(port(), options, &status));
  EXPECT_EQ(status, 101);
}

// Gives each test a served folder with files beside it that must stay out of reach, and links
// leading both ways. The server is restarted on the finished tree, so that its scan sees all but
// one of the names.
class ServerFiles : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, so each has to start from an empty tree.
    base = fs::temp_directory_path() / ("quendle-files-" + std::to_string(::getpid()));
    // Without this, leftovers of an earlier run would make create_symlink throw on a name that
    // exists.
    fs::remove_all(base);
    root = base / "public";
    fs::create_directories(root / "sub");
    fs::create_directories(base / "outside");
    Write(root / "index.html", "<!doctype html><title>t</title>");
    Write(root / "main.js", "export {};");
    Write(root / "style.css", "body {}");
    Write(root / "data.json", "{}");
    Write(root / "icon.svg", "<svg/>");
    // The upper-case extension is deliberate: the type expected for it is image/png, so case must
    // not matter.
    Write(root / "image.PNG", "png");
    Write(root / "favicon.ico", "ico");
    Write(root / "notes.txt", "notes");
    Write(root / "blob.bin", "blob");
    Write(root / "my file.txt", "spaced");
    Write(root / "sub" / "page.html", "<p>sub</p>");
    // The word "secret" is the marker the tests search for in bodies. One copy lies in a sibling
    // folder, the other directly above the root, where a single ".." would lead.
    Write(base / "outside" / "secret.txt", "secret");
    Write(base / "secret.txt", "secret");
    // Two links lead out of the root, one to a file and one to a folder. The third, alias.js,
    // stays inside and has to be served.
    fs::create_symlink(base / "outside" / "secret.txt", root / "link-out.txt");
    fs::create_directory_symlink(base / "outside", root / "dir-out");
    fs::create_symlink(root / "main.js", root / "alias.js");
    quendle::ServerSettings settings;
    settings.staticDir = root.string();
    Restart(settings);
    Write(root / "late.txt", "written after the scan");
  }
  void TearDown() override {
    ServerTest::TearDown();
    // Removes the links themselves and does not follow them, so nothing outside base is touched.
    fs::remove_all(base);
  }
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before a request can read it.
  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path base;
  fs::path root;
};

TEST_F(ServerFiles, ServesEachScannedFileWithItsContentType) {
  struct Case {
    std::string target;
    std::string contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/main.js", "text/javascript; charset=utf-8", "export {};"},
      {"/main.js?v=3", "text/javascript; charset=utf-8", "export {};"},
      {"/style.css", "text/css; charset=utf-8", "body {}"},
      {"/data.json", "application/json", "{}"},
      {"/icon.svg", "image/svg+xml", "<svg/>"},
      {"/image.PNG", "image/png", "png"},
      {"/favicon.ico", "image/x-icon", "ico"},
      {"/notes.txt", "text/plain; charset=utf-8", "notes"},
      {"/blob.bin", "application/octet-stream", "blob"},
      {"/my%20file.txt", "text/plain; charset=utf-8", "spaced"},
      {"/sub/page.html", "text/html; charset=utf-8", "<p>sub</p>"},
      {"/alias.js", "text/javascript; charset=utf-8", "export {};"},  // a symlink that stays inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult get = HttpRequest(port(), "GET", c.target);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.headers["content-type"], c.contentType);
    EXPECT_EQ(get.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(get.headers["cache-control"], "no-cache");
    EXPECT_EQ(get.body, c.body);
  }
  // HEAD has to announce the length GET would send, here the 10 characters of "export {};", with
  // no body after it.
  HttpResult head = HttpRequest(port(), "HEAD", "/main.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "10");
  EXPECT_EQ(head.body, "");
}

// Several targets would reach a real file if the server tidied them up: /sub/../index.html,
// /./index.html and //index.html all lead to index.html. They must still be 404, as must encoded
// slashes, a trailing %00 and broken escapes.
TEST_F(ServerFiles, AnythingButAScannedFileIsNotFound) {
  const std::vector<std::string> targets = {
      "/../secret.txt",       "/%2e%2e/secret.txt",  "/%2E%2E/secret.txt", "/sub/../index.html",
      "/./index.html",        "/sub%2fpage.html",    "/sub%2Fpage.html",   "/sub%5cpage.html",
      "/sub",                 "/sub/",               "//index.html",       "/index.html%00",
      "/index.html/",         "/link-out.txt",       "/dir-out/secret.txt", "/late.txt",
      "/nope",                "/%",                  "/%zz",               "index.html",
      "http://127.0.0.1/index.html",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    HttpResult result = HttpRequest(port(), "GET", target);
    EXPECT_EQ(result.status, 404);
    // Some targets contain the word themselves, so an error page that echoed the target would fail
    // here too.
    EXPECT_EQ(result.body.find("secret"), std::string::npos);
    EXPECT_EQ(result.headers["x-content-type-options"], "nosniff");
  }
  // A method that is not allowed on an existing file is told apart from a missing file: 405 with
  // the permitted methods, not 404.
  HttpResult post = HttpRequest(port(), "POST", "/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
}

// The requests are written as raw bytes because many of them are malformed. Each must get a full
// answer with the usual header, and then the connection must close.
TEST_F(ServerFiles, RequestsTheStandardRefusesGetItsAnswerOnTheWire) {
  struct Case {
    std::string request;
    std::string status;  // the answer's status line
  };
  // Neighbouring rows mark the borders. A missing Host is 400 under HTTP/1.1 but fine under 1.0.
  // An unknown method is 501, while PUT is known and gets 405. A WebSocket version of 8 is 426,
  // while version 13 with a body is 400.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"BREW / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"PUT /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    bool closed = false;
    const std::string answer = RawExchange(port(), c.request, &closed);
    // The added line end makes the whole status line match, not just its beginning.
    EXPECT_TRUE(answer.starts_with(c.status + "\r\n")) << answer.substr(0, 80);
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerOrigin, TheUpgradesAnswerHasTheHeadersOfEveryAnswerAndNamesNoLibrary) {
  auto raw = RawClient::Connect(port());
  ASSERT_TRUE(raw);
  raw->Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string answer = raw->ReadUntil("\r\n\r\n");
  // What was read may run on into the first WebSocket frame, so it is cut at the blank line. The
  // +2 keeps the last header's own line end, which the searches below need. If no blank line came,
  // npos + 2 wraps to 1 and the checks fail on a one-character head.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  // The line end right after the name rules out a library or version appended to it.
  EXPECT_NE(head.find("Server: quendle\r\n"), std::string::npos) << head;
}

TEST_F(ServerFiles, AKeptAliveConnectionTakesRequestsOneAfterAnother) {
  auto raw = RawClient::Connect(port());
  ASSERT_TRUE(raw);
  // Two at once, then one more once the answers have come.
  raw->Send("GET /notes.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /data.json HTTP/1.1\r\nHost: a\r\n\r\n");
  // The blank line followed by {} is the end of the second answer, so this returns once both are
  // in. Finding the notes body in that text shows that the first request was answered first.
  const std::string two = raw->ReadUntil("\r\n\r\n{}");
  EXPECT_NE(two.find("\r\n\r\nnotes"), std::string::npos) << two;
  // Asking for close lets the read below end at the server's close instead of waiting for an idle
  // timeout.
  raw->Send("GET /main.js HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string last;
  EXPECT_TRUE(raw->ReadUntilClosed(&last));
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
  EXPECT_TRUE(last.ends_with("export {};")) << last;
}

// Connections that never finish a request: the server holds maxPendingConnections of them, each one more
// closes the oldest, and a newcomer's request, which is quick, is answered.
TEST_F(ServerFiles, ConnectionsThatNeverFinishTheirRequestCannotKeepANewcomerOut) {
  // Restart replaces the fixture's settings, so the folder has to be named again.
  quendle::ServerSettings settings = PatientSettings();
  settings.staticDir = root.string();
  settings.maxPendingConnections = 8;
  settings.requestTimeout = std::chrono::minutes(1);  // so that only the limit closes them
  Restart(settings);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(RawClient::Connect(port()));
    ASSERT_TRUE(slow.back());
    // The header line is left open, with no line end and no blank line, so the request stays
    // unfinished.
    slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  EXPECT_EQ(HttpRequest(port(), "GET", "/notes.txt").body, "notes");
  EXPECT_TRUE(Peer());
  // With 30 connections and room for 8, at least 22 have to go, oldest first. Checking the first
  // 20 leaves a margin.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::string received;
    EXPECT_TRUE(slow[i]->ReadUntilClosed(&received)) << "an old unfinished connection is still open";
    // They are closed without any answer, not even an error status.
    EXPECT_EQ(received, "");
  }
  // The newest is still there: finished, its request is answered.
  slow.back()->Send("1\r\n\r\n");
  EXPECT_TRUE(slow.back()->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

// The time limit covers the request as a whole, so a client that keeps trickling bytes cannot
// extend it.
TEST_F(ServerFiles, ARequestThatTakesLongerThanTheRequestTimeoutIsClosedUnanswered) {
  quendle::ServerSettings settings = PatientSettings();
  settings.staticDir = root.string();
  // At 20 ms a byte, 300 ms lets through about 15 bytes of a header of more than 500.
  settings.requestTimeout = std::chrono::milliseconds(300);
  // Set far above the request timeout, so that it cannot be what closes the connection.
  settings.httpIdleTimeout = std::chrono::minutes(1);
  Restart(settings);
  auto raw = RawClient::Connect(port());
  ASSERT_TRUE(raw);
  // One byte every 20 ms: the header would take 10 s, each byte well within any idle timeout.
  const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(500, 's') + "\r\n\r\n";
  std::size_t sent = 0;
  // The loop ends when a send fails after the server has closed, or at the latest when the header
  // is used up, which the last check counts as a failure.
  while (sent < header.size() && raw->Send(header.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string received;
  EXPECT_TRUE(raw->ReadUntilClosed(&received));
  EXPECT_EQ(received, "");
  EXPECT_LT(sent, header.size()) << "the whole header went out before the server closed";
}

// The names are scanned at start; what they lead to is checked at each request.
TEST_F(ServerFiles, AFileSwappedAfterStartIsServedOnlyIfItStaysInsideTheFolder) {
  // remove_all is needed because sub is a folder with a file in it, which a plain remove would
  // refuse.
  const auto swap = [](const fs::path& path, const fs::path& target) {
    fs::remove_all(path);
    fs::create_symlink(target, path);
  };
  swap(root / "notes.txt", base / "outside" / "secret.txt");
  swap(root / "data.json", base / "secret.txt");
  swap(root / "sub", base / "outside");
  // Makes /sub/page.html, a scanned name, lead to a real file outside. Without it the 404 would
  // only show that the file is missing.
  Write(base / "outside" / "page.html", "secret");
  swap(root / "blob.bin", root / "style.css");  // a link that stays inside
  fs::remove(root / "icon.svg");
  ASSERT_EQ(::mkfifo((root / "icon.svg").c_str(), 0600), 0);  // opening it must not wait for a writer
  // A folder under a scanned file name is not a regular file, so it must be 404 as well.
  fs::remove(root / "favicon.ico");
  fs::create_directory(root / "favicon.ico");

  for (const std::string target : {"/notes.txt", "/data.json", "/sub/page.html", "/icon.svg", "/favicon.ico"}) {
    SCOPED_TRACE(target);
    // HEAD is tried too, since a 200 without a body would still reveal that the file outside
    // exists.
    for (const char* method : {"GET", "HEAD"}) {
      HttpResult result = HttpRequest(port(), method, target);
      EXPECT_EQ(result.status, 404);
      EXPECT_EQ(result.body.find("secret"), std::string::npos);
    }
  }
  // The bytes are those of style.css, reached through the link under the old name.
  HttpResult inside = HttpRequest(port(), "GET", "/blob.bin");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "body {}");
  // Put back, the file is served again.
  fs::remove(root / "notes.txt");
  // The link had to be removed first: writing through it would have changed outside/secret.txt and
  // left notes.txt pointing outside.
  Write(root / "notes.txt", "notes again");
  EXPECT_EQ(HttpRequest(port(), "GET", "/notes.txt").body, "notes again");
}

// Start has to throw, and its message has to contain the path, so that whoever set the folder can
// see which one is absent.
TEST_F(ServerFiles, AFolderThatIsNotThereIsAnErrorAtStart) {
  quendle::ServerSettings settings;
  settings.staticDir = (base / "missing").string();
  try {
    quendle::Server::Start(instance, settings);
    FAIL() << "started without its folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

using ServerHttp = ServerTest;

TEST_F(ServerHttp, WithoutAFolderNothingIsServed) {
  EXPECT_EQ(HttpRequest(port(), "GET", "/").status, 404);
}

TEST_F(ServerHttp, OversizedHeaderIsRefusedAndIdleConnectionsAreClosed) {
  quendle::ServerSettings settings;
  // The header below carries 2000 bytes of padding, about twice this limit.
  settings.maxHeaderBytes = 1024;
  settings.requestTimeout = std::chrono::milliseconds(200);
  Restart(settings);

  bool closed = false;
  const std::string big = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n";
  const std::string answer = RawExchange(port(), big, &closed);
  // No answer is accepted as well, because closing a socket with unread input can reset the
  // connection and lose a 431 already sent.
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 80);
  EXPECT_TRUE(closed);

  // The blank line is left out, so the request never completes and the 200 ms timeout closes it
  // with nothing sent.
  const std::string idle = RawExchange(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", &closed);
  EXPECT_EQ(idle, "");
  EXPECT_TRUE(closed) << "an unfinished request kept its connection open";
}

TEST(ServerStart, AnAddressInUseSaysWhere) {
  const auto instance = quendle::QuendleInstance::Create({.flushPeriod = std::chrono::milliseconds(0)});
  const auto first = quendle::Server::Start(instance, {});
  quendle::ServerSettings settings;
  // The port comes from the server already running, so the clash is certain and needs no fixed
  // number.
  settings.port = first->port();
  try {
    quendle::Server::Start(instance, settings);
    FAIL() << "bound a port that is in use";
  } catch (const std::runtime_error& e) {
    // The whole text is compared: address, port and the system's own reason.
    EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + std::to_string(first->port()) +
                                         ": Address already in use");
  }
  // Address text that cannot be parsed must fail with the same exception type as a failed bind, so
  // callers need only one handler.
  settings.address = "not-an-address";
  EXPECT_THROW(quendle::Server::Start(instance, settings), std::runtime_error);
  instance.Stop();
}

}  // namespace
}  // namespace quendle::testing
