/*
 * Runs ParseApiRequest over two tables of request targets, one of forms that must parse and one of
 * forms that must be refused. The parser returns a variant, so each case first checks which
 * alternative it holds and then compares the fields.
 */
#include <gtest/gtest.h>

#include "ApiRequest.h"

namespace orvex::recorder::detail {
namespace {

constexpr const char* kId = "20250501-101502-4242";

TEST(ApiRequest, TheDocumentedFormsAreRead) {
  using What = ApiRequest::What;
  // The fields a form does not use are expected empty or 0. The time goes in as milliseconds and
  // comes out as microseconds, so at=1500 gives 1,500,000. In a name, %2F becomes a slash and a
  // plus a space, and a trailing & is ignored.
  const struct {
    std::string target;
    What what;
    std::string name;
    int64_t atUs;
  } cases[] = {
      {"/api/sessions", What::kSessions, "", 0},
      {"/api/sessions?", What::kSessions, "", 0},
      {std::string("/api/sessions/") + kId, What::kSession, "", 0},
      {std::string("/api/sessions/") + kId + "/timeline", What::kTimeline, "", 0},
      {std::string("/api/sessions/") + kId + "/csv", What::kCsv, "", 0},
      {std::string("/api/sessions/") + kId + "/table?at=1500", What::kTable, "", 1'500'000},
      {std::string("/api/sessions/") + kId + "/table?at=0", What::kTable, "", 0},
      {std::string("/api/sessions/") + kId + "/series?name=%2Fsim%2Frobot%2Fmatch_time", What::kSeries, "/sim/robot/match_time", 0},
      {std::string("/api/sessions/") + kId + "/series?name=/a+b%3f&", What::kSeries, "/a b?", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parsed = ParseApiRequest(c.target);
    // ASSERT rather than EXPECT, because std::get below would throw on the wrong alternative. The
    // error's message is read only when the check fails.
    ASSERT_TRUE(std::holds_alternative<ApiRequest>(parsed)) << std::get<ApiError>(parsed).message;
    const ApiRequest& request = std::get<ApiRequest>(parsed);
    EXPECT_EQ(request.what, c.what);
    EXPECT_EQ(request.id, c.what == What::kSessions ? "" : kId);
    EXPECT_EQ(request.name, c.name);
    EXPECT_EQ(request.atUs, c.atUs);
  }
}

TEST(ApiRequest, AnythingElseIsRefusedWithAReason) {
  const std::string session = std::string("/api/sessions/") + kId;
  // A path that fits no form gives 404, a wrong parameter on a known path 400. Escapes in the path
  // are not decoded: %32%30 stands for "20" and would complete a valid id, yet it is refused. The
  // time with twenty nines does not fit in 64 bits.
  const struct {
    std::string target;
    int status;
    std::string says;
  } cases[] = {
      {"/api/", 404, "no such recording resource"},
      {"/api/sessionsx", 404, "no such"},
      {"/api/sessions/", 404, "no such"},
      {"/api/sessions/../../etc/passwd", 404, "no such"},
      {"/api/sessions/20250501-101502-4242%2F..", 404, "no such"},
      {"/api/sessions/%32%30250501-101502-4242", 404, "no such"},
      {session + "/", 404, "no such"},
      {session + "/timeline/", 404, "no such"},
      {session + "/other", 404, "no such"},
      {session + "//csv", 404, "no such"},
      {"/api/sessions?x=1", 400, "unknown parameter x"},
      {session + "/timeline?at=5", 400, "unknown parameter at"},
      {session + "/table", 400, "missing parameter at"},
      {session + "/table?at=", 400, "at must be a whole number"},
      {session + "/table?at=-1", 400, "at must be"},
      {session + "/table?at=+1", 400, "at must be"},
      {session + "/table?at=1.5", 400, "at must be"},
      {session + "/table?at=1e3", 400, "at must be"},
      {session + "/table?at=99999999999999999999", 400, "at must be"},
      {session + "/table?at=1&at=2", 400, "given twice"},
      {session + "/series", 400, "missing parameter name"},
      {session + "/series?name=", 400, "name must be"},
      {session + "/series?name=%00x", 400, "name must be"},
      {session + "/series?name=%zz", 400, "broken %-escape"},
      {session + "/series?name=%4", 400, "broken %-escape"},
      {session + "/series?name=" + std::string(kMaxRequestNameBytes + 1, 'a'), 400, "at most 4096 bytes"},
  };
  for (const auto& c : cases) {
    // Cut short because the last target is over 4096 bytes long.
    SCOPED_TRACE(c.target.substr(0, 120));
    const auto parsed = ParseApiRequest(c.target);
    ASSERT_TRUE(std::holds_alternative<ApiError>(parsed));
    const ApiError& error = std::get<ApiError>(parsed);
    EXPECT_EQ(error.status, c.status);
    // Only a fragment has to match, so the wording around it may change.
    EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
    // Keeps a message from repeating an overlong target in full.
    EXPECT_LT(error.message.size(), 400u);
  }
}

}  // namespace
}  // namespace orvex::recorder::detail
