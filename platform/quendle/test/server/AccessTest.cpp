// Who may use a server that asks for a token, in memory: where a request may carry it, what it gets
// without it, and the page that came with it in its URL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/server/Access.h"
#include "../../src/server/HttpAnswer.h"

namespace quendle::testing {
namespace {

namespace detail = quendle::detail;

const std::string kToken = "s3cret-Token_0123~abc";
const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

class Access : public ::testing::Test {
 protected:
  detail::HttpExchange Answer(const std::string& request, bool secure = false) {
    detail::HttpSite site{files, origins, 4096, routes};
    site.accessToken = kToken;
    site.cookieName = detail::AccessCookieName(7373);
    site.secure = secure;
    return detail::AnswerBytes(request, site);
  }

  detail::StaticFiles files;  // none: a granted request for a page gets 404
  std::vector<std::string> origins;
  // The host's own answers, behind the token as everything else.
  std::vector<quendle::HttpRoute> routes = {{"/api/", [](const std::string&, auto reply) { reply({}); }}};
};

TEST_F(Access, WithoutTheRightTokenEveryRequestGets401AndNothingElse) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: 10.0.0.5:7373\r\n";
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 10.0.0.5:7373\r\n" + kUpgrade;
  const std::vector<Case> cases = {
      {"no token", get + "\r\n", 401},
      {"an upgrade without one", upgrade + "\r\n", 401},
      {"a path that is not there", "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n", 401},
      {"a POST", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 401},
      {"the host's route", "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:7373\r\n\r\n", 401},
      {"a wrong bearer", get + "Authorization: Bearer " + kToken + "x\r\n\r\n", 401},
      {"a prefix of it", get + "Authorization: Bearer " + kToken.substr(0, 20) + "\r\n\r\n", 401},
      {"another scheme", get + "Authorization: Basic " + kToken + "\r\n\r\n", 401},
      {"the cookie of another port", get + "Cookie: quendle-token-7374=" + kToken + "\r\n\r\n", 401},
      {"a wrong cookie", get + "Cookie: quendle-token-7373=nope\r\n\r\n", 401},
      {"a wrong query", "GET /?token=nope HTTP/1.1\r\nHost: a\r\n\r\n", 401},
      {"the token as a fragment", "GET /#token=" + kToken + " HTTP/1.1\r\nHost: a\r\n\r\n", 401},
      {"an empty bearer", get + "Authorization: Bearer \r\n\r\n", 401},
      // Malformed requests are refused as such before anything is looked up.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"the bearer", get + "Authorization: Bearer " + kToken + "\r\n\r\n", 404},
      {"the bearer, scheme in capitals", get + "Authorization: BEARER " + kToken + "\r\n\r\n", 404},
      {"one right bearer of two", get + "Authorization: Bearer x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 404},
      {"the cookie among others", get + "Cookie: a=1; quendle-token-7373=" + kToken + "; b=2\r\n\r\n", 404},
      {"an upgrade with the bearer", upgrade + "Authorization: Bearer " + kToken + "\r\n\r\n", 101},
      {"an upgrade with the cookie", upgrade + "Cookie: quendle-token-7373=" + kToken + "\r\n\r\n", 101},
      {"an upgrade with it in the query",
       "GET /ws?token=" + kToken + " HTTP/1.1\r\nHost: a\r\n" + kUpgrade + "\r\n", 101},
      {"an upgrade from another page with it", upgrade + "Origin: http://evil.example\r\nCookie: quendle-token-7373=" + kToken + "\r\n\r\n", 403},
      {"an upgrade from the LAN page with it", upgrade + "Origin: http://10.0.0.5:7373\r\nCookie: quendle-token-7373=" + kToken + "\r\n\r\n", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::HttpExchange exchange = Answer(c.request);
    EXPECT_EQ(exchange.status, c.status) << exchange.response;
    EXPECT_FALSE(exchange.routed);
    if (c.status != 401) continue;
    EXPECT_FALSE(exchange.keepAlive);
    EXPECT_NE(exchange.response.find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << exchange.response;
    EXPECT_NE(exchange.response.find("?token="), std::string::npos) << "the 401 says what to do";
    EXPECT_EQ(exchange.response.find(kToken), std::string::npos) << "the 401 shows the token";
    EXPECT_EQ(exchange.response.find("Set-Cookie"), std::string::npos);
  }
}

TEST_F(Access, APageWithTheTokenInItsUrlIsSentToTheSameAddressWithoutItAndACookie) {
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/?token=" + kToken, "/"},
      {"/index.html?a=1&token=" + kToken + "&b=2", "/index.html?a=1&b=2"},
      {"/?token=" + kToken + "&token=other", "/"},
      // Never elsewhere, whatever the path says.
      {"//evil.example/?token=" + kToken, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const detail::HttpExchange exchange = Answer("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(exchange.status, 303) << exchange.response;
    EXPECT_NE(exchange.response.find("Location: " + c.location + "\r\n"), std::string::npos) << exchange.response;
    EXPECT_NE(exchange.response.find("Set-Cookie: quendle-token-7373=" + kToken + "; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << exchange.response;
  }
  // Over TLS the cookie never travels in the clear.
  const auto secure = Answer("GET /?token=" + kToken + " HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_NE(secure.response.find("SameSite=Strict; Secure\r\n"), std::string::npos) << secure.response;
  // A page of the server over TLS is an https one: its WebSocket comes with that origin.
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 10.0.0.5:7373\r\nCookie: quendle-token-7373=" + kToken + "\r\n" + kUpgrade;
  EXPECT_EQ(Answer(upgrade + "Origin: https://10.0.0.5:7373\r\n\r\n", true).status, 101);
  EXPECT_EQ(Answer(upgrade + "Origin: http://10.0.0.5:7373\r\n\r\n", true).status, 403);
  EXPECT_EQ(Answer(upgrade + "Origin: https://10.0.0.5:7373\r\n\r\n", false).status, 403);
  // With the token, the host's route answers.
  EXPECT_TRUE(Answer("GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:7373\r\nAuthorization: Bearer " + kToken + "\r\n\r\n").routed);
  // HEAD gets the same; a POST with the token in its URL is not a page, and gets what it would.
  EXPECT_EQ(Answer("HEAD /?token=" + kToken + " HTTP/1.1\r\nHost: a\r\n\r\n").status, 303);
  EXPECT_EQ(Answer("POST /?token=" + kToken + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").status, 405);
}

TEST(AccessToken, TextsThatMayBeTokensAndTheirComparison) {
  EXPECT_FALSE(detail::AccessTokenProblem(kToken));
  EXPECT_FALSE(detail::AccessTokenProblem(std::string(256, 'a')));
  for (const std::string& bad : {std::string(15, 'a'), std::string(257, 'a'), std::string("0123456789abcdef;"),
                                 std::string("0123456789abcdef "), std::string("0123456789abcdef\r\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(detail::AccessTokenProblem(bad));
  }
  EXPECT_TRUE(detail::ConstantTimeEquals(kToken, kToken));
  EXPECT_FALSE(detail::ConstantTimeEquals(kToken, kToken + "x"));
  EXPECT_FALSE(detail::ConstantTimeEquals(kToken + "x", kToken));
  EXPECT_FALSE(detail::ConstantTimeEquals("", kToken));
  // A shorter text padded with what the longer holds is still not it.
  EXPECT_FALSE(detail::ConstantTimeEquals(std::string("ab\0", 3), "ab"));
}

}  // namespace
}  // namespace quendle::testing
