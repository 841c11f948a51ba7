// The info line of a request that matched no route shows its target the way the access log does:
// a query that holds a credential (an admin key, a store-file token) stays out of the log.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/http/tests/test_server.h"

namespace quorva::common::http {
namespace {
namespace unmatched_route_log_test {

TEST(UnmatchedRouteLog, CredentialsInTheQueryStayOut) {
  log::CapturedLogs logs;
  Router router;
  router.get("/known",
             [](Request&) -> runtime::Future<Response> { co_return Response::text("k"); });
  testing::TestServer server(std::move(router));
  struct Case {
    std::string target;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/nothing?adminKey=app%7Csecret-1", "/nothing"},
      {"/nothing?a=1&token=secret-2", "/nothing"},
      {"/nothing?a=1", "/nothing?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    logs.clear();
    EXPECT_EQ(testing::fetch(server.url(c.target)).status, 404);
    bool logged = false;
    for (const auto& r : logs.records()) {
      logged |= r.message == "stats_middleware: matched_path is None, uri: " + c.logged;
      EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(logged);
  }
}

}  // namespace unmatched_route_log_test
}  // namespace
}  // namespace quorva::common::http
