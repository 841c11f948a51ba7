// An action's fetch of an answer larger than a function can hold, through the `quorva-backend`
// binary: reading it whole fails with an error the function can catch, naming the limit it hit
// (and, uncaught, the client gets that error as the function's, not a 500); a smaller answer is
// read whole, and a large one read a part at a time.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/http/fetch/tests/loopback.h"
#include "local_backend/tests/backend_server.h"
#include "local_backend/tests/limits_app.h"

namespace quorva::local_backend {
namespace {
namespace server_action_fetch_test {

using testing::BackendServer;
using testing::Reply;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

// Answers /bytes/<MiB> with that many MiB, with a Content-Length, and /chunked/<MiB> with as many
// in chunks.
common::http::testing::Server::Handler bytes_peer() {
  return [](const common::http::testing::Request& request, common::http::testing::tcp::socket& s) {
    const std::string target(request.target());
    const bool chunked = target.starts_with("/chunked/");
    const std::string count = target.substr(target.rfind('/') + 1);
    size_t mib = 0;
    std::from_chars(count.data(), count.data() + count.size(), mib);
    const std::string piece(kMiB, 'q');
    if (chunked) {
      common::http::testing::write_head(s, 200, {}, true);
      for (size_t i = 0; i < mib; ++i) common::http::testing::write_chunk(s, piece);
      common::http::testing::write_chunk(s, "");
      return;
    }
    common::http::testing::write_head(s, 200, {{"Content-Length", std::to_string(mib * kMiB)}},
                                      false);
    for (size_t i = 0; i < mib; ++i) boost::asio::write(s, boost::asio::buffer(piece));
  };
}

class ActionFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<BackendServer>();
    const Reply pushed = testing::push_limits_app(*server_);
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    peer_ = std::make_unique<common::http::testing::Server>(bytes_peer());
  }
  static void TearDownTestSuite() {
    server_.reset();
    peer_.reset();
  }

  static Reply action(const std::string& path, const std::string& args) {
    return testing::fetch(server_->port(), "POST", "/api/action", {"Content-Type: application/json"},
                          R"({"path":")" + path + R"(","args":)" + args + "}");
  }
  static std::string url(const std::string& path) { return peer_->origin() + path; }

  static std::unique_ptr<BackendServer> server_;
  static std::unique_ptr<common::http::testing::Server> peer_;
};
std::unique_ptr<BackendServer> ActionFetchTest::server_;
std::unique_ptr<common::http::testing::Server> ActionFetchTest::peer_;

TEST_F(ActionFetchTest, AnswerTooLargeToReadWholeFailsWithAnErrorTheFunctionCatches) {
  for (const std::string body : {"/bytes/40", "/bytes/100", "/chunked/40", "/chunked/100"}) {
    for (const std::string reader : {"arrayBuffer", "text"}) {
      SCOPED_TRACE(body + " " + reader);
      const Reply r = action("bodies:fetchWhole",
                             R"({"url":")" + url(body) + R"(","reader":")" + reader + R"("})");
      ASSERT_EQ(r.status, 200) << r.body;
      const json::Value got = json::parse(r.body);
      ASSERT_EQ(got.find("status")->as_string(), "success") << r.body;
      const json::Value* caught = got.find("value")->find("caught");
      ASSERT_NE(caught, nullptr) << r.body;
      EXPECT_NE(caught->as_string().find("Array buffer allocation failed"), std::string::npos)
          << r.body;
      EXPECT_NE(caught->as_string().find("ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE"), std::string::npos)
          << r.body;
    }
  }
  // The server still runs actions, and reads an answer that fits.
  const Reply fits = action("bodies:fetchWhole",
                            R"({"url":")" + url("/bytes/10") + R"(","reader":"arrayBuffer"})");
  const json::Value fits_value = json::parse(fits.body);
  const json::Value* length = fits_value.find("value")->find("length");
  ASSERT_NE(length, nullptr) << fits.body;
  EXPECT_EQ(length->as_number().as_double(), 10.0 * kMiB) << fits.body;
}

TEST_F(ActionFetchTest, UncaughtTheErrorIsTheFunctionsNotAnInternalError) {
  const Reply r = action("bodies:fetchWholeUncaught", R"({"url":")" + url("/bytes/100") + R"("})");
  EXPECT_NE(r.status, 500) << r.body;
  const json::Value got = json::parse(r.body);
  EXPECT_EQ(got.find("status")->as_string(), "error") << r.body;
  EXPECT_NE(got.find("errorMessage")->as_string().find("ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE"),
            std::string::npos)
      << r.body;
  // Not logged as a failure of the server.
  for (const std::string& line : server_->log_lines_with("Array buffer allocation failed")) {
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
}

TEST_F(ActionFetchTest, LargeAnswerIsReadAPartAtATime) {
  const Reply r = action("bodies:fetchStreamed", R"({"url":")" + url("/chunked/150") + R"("})");
  const json::Value got = json::parse(r.body);
  const json::Value* value = got.find("value");
  ASSERT_NE(value, nullptr) << r.body;
  EXPECT_EQ(value->as_number().as_double(), 150.0 * kMiB) << r.body;
}

}  // namespace server_action_fetch_test
}  // namespace
}  // namespace quorva::local_backend
