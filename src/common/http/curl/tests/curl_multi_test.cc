// The libcurl multi engine against a loopback server of the test's own: a reader that falls
// behind pauses the connection and gets every byte in order once it reads, a dropped owner
// cancels its transfer and leaves the engine serving others, and an engine on a caller's
// executor that goes away with transfers in flight frees them.
#include "common/http/curl/curl_multi.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "common/http/fetch/tests/loopback.h"

namespace quorva::common::http::curl {
namespace {
namespace curl_multi_test {

using testing::Gate;
using testing::Request;
using testing::Server;
using testing::tcp;

// Waits, under the transfer's lock, until `done` holds; false after `limit`.
bool wait_for(Transfer& t, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(t.mu);
      if (done()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TransferPtr get(const std::string& url) {
  auto t = std::make_shared<Transfer>();
  t->url = url;
  RequestSetup setup;
  setup.method = "GET";
  prepare(*t, setup);
  return t;
}

// Reads the body to its end with `read_step`, polling; the error text when it fails.
std::string read_all(const TransferOwner& owner, std::string& error) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    ReadStep step = read_step(owner);
    if (step.chunk) {
      out += *step.chunk;
      continue;
    }
    if (step.ended) {
      if (step.error) error = step.error->display();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  error = "the body did not end";
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(CurlMulti, AReaderThatFallsBehindPausesTheConnection) {
  const std::string body = pattern(8 << 20);
  Server server([&](const Request&, tcp::socket& s) {
    testing::write_response(s, 200, {{"X-Kind", "big"}}, body);
  });
  std::shared_ptr<CurlMulti> engine = CurlMulti::shared();
  TransferPtr t = get(server.origin() + "/big");
  TransferOwner owner(engine, t);
  engine->start(t);
  ASSERT_TRUE(wait_for(*t, [&] { return t->recv_paused; }));
  // Nothing is read: what is held stays near the bound while the server has far more to send.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(t->mu);
    EXPECT_TRUE(t->head_ready);
    EXPECT_EQ(t->status, 200);
    EXPECT_FALSE(t->done);
    EXPECT_LE(t->buffered, kMaxBuffered + CURL_MAX_WRITE_SIZE);
    const HeaderList want{{"Connection", "close"},
                          {"X-Kind", "big"},
                          {"Content-Length", std::to_string(body.size())}};
    EXPECT_EQ(t->response_headers, want);
  }
  std::string error;
  const std::string got = read_all(owner, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the body came back out of order";
}

TEST(CurlMulti, ADroppedOwnerCancelsItsTransferOnly) {
  Gate release;
  Server server([&](const Request& req, tcp::socket& s) {
    if (req.target() == "/stall") {
      testing::write_head(s, 200, {}, true);
      testing::write_chunk(s, "first");
      release.wait();
      testing::write_chunk(s, "late");
      testing::write_chunk(s, "");
      return;
    }
    testing::write_response(s, 200, {}, "quick");
  });
  std::shared_ptr<CurlMulti> engine = CurlMulti::shared();
  TransferPtr stalled = get(server.origin() + "/stall");
  auto owner = std::make_unique<TransferOwner>(engine, stalled);
  engine->start(stalled);
  ASSERT_TRUE(wait_for(*stalled, [&] { return !stalled->chunks.empty(); }));
  owner.reset();
  ASSERT_TRUE(wait_for(*stalled, [&] { return stalled->done; }));
  {
    std::lock_guard lock(stalled->mu);
    EXPECT_TRUE(stalled->cancelled);
    EXPECT_EQ(stalled->easy, nullptr);
  }

  // The engine goes on with other transfers.
  TransferPtr quick = get(server.origin() + "/quick");
  TransferOwner quick_owner(engine, quick);
  engine->start(quick);
  std::string error;
  EXPECT_EQ(read_all(quick_owner, error), "quick");
  EXPECT_EQ(error, "");
  {
    std::lock_guard lock(quick->mu);
    EXPECT_FALSE(quick->cancelled);
    EXPECT_EQ(quick->result, CURLE_OK);
  }
  release.open();
}

TEST(CurlMulti, FailuresEndTheBodyWithTheirError) {
  Server server([](const Request&, tcp::socket& s) {
    // Promises more than it sends, then closes.
    testing::write_head(s, 200, {{"Content-Length", "100"}}, false);
    boost::asio::write(s, boost::asio::buffer(std::string_view("only this")));
  });
  std::shared_ptr<CurlMulti> engine = CurlMulti::shared();
  TransferPtr t = get(server.origin() + "/cut");
  TransferOwner owner(engine, t);
  engine->start(t);
  std::string error;
  EXPECT_EQ(read_all(owner, error), "only this");
  EXPECT_NE(error.find(server.origin() + "/cut: "), std::string::npos) << error;

  // A refused connection ends the transfer before any head.
  uint16_t closed_port;
  {
    Server gone([](const Request&, tcp::socket&) {});
    closed_port = gone.port();
  }
  TransferPtr refused = get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  TransferOwner refused_owner(engine, refused);
  engine->start(refused);
  ASSERT_TRUE(wait_for(*refused, [&] { return refused->done; }));
  std::lock_guard lock(refused->mu);
  EXPECT_FALSE(refused->head_ready);
  EXPECT_EQ(refused->result, CURLE_COULDNT_CONNECT);
}

TEST(CurlMulti, BadRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string method;
    HeaderList headers;
    std::string message;
  };
  const std::vector<Case> cases{
      {"GE T", {}, "invalid HTTP method \"GE T\""},
      {"GET", {{"Bad Name", "v"}}, "invalid HTTP header \"Bad Name\""},
      {"GET", {{"X-Split", "a\r\nInjected: yes"}}, "invalid HTTP header \"X-Split\""},
  };
  for (const Case& c : cases) {
    Transfer t;
    t.url = "http://127.0.0.1:9/";
    RequestSetup setup;
    setup.method = c.method;
    setup.headers = &c.headers;
    try {
      prepare(t, setup);
      ADD_FAILURE() << c.method << " was accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

TEST(CurlMulti, AnEngineOnACallersExecutorFreesTransfersInFlight) {
  Gate release;
  Server server([&](const Request&, tcp::socket& s) {
    testing::write_head(s, 200, {}, true);
    testing::write_chunk(s, "started");
    release.wait();
  });
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto engine = std::make_shared<CurlMulti>(context.get_executor());
  std::vector<TransferPtr> transfers;
  for (int i = 0; i < 3; ++i) {
    transfers.push_back(get(server.origin() + "/" + std::to_string(i)));
    engine->start(transfers.back());
  }
  for (const TransferPtr& t : transfers) {
    ASSERT_TRUE(wait_for(*t, [&] { return t->head_ready; }));
  }
  work.reset();
  context.stop();
  runner.join();
  engine.reset();
  for (const TransferPtr& t : transfers) {
    // The engine let go of the easy handle; the transfer is freed with its last user.
    EXPECT_EQ(t->easy, nullptr);
    EXPECT_EQ(t.use_count(), 1);
  }
  release.open();
}

}  // namespace curl_multi_test
}  // namespace
}  // namespace quorva::common::http::curl
