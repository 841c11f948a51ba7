// Stopping the `quorva-backend` process with Ctrl-C (SIGINT by pid) while a slow request is in
// flight: the first interrupt closes both listeners and the idle connections while the request
// holds the drain; a second interrupt forces the stop at once, exit status 0. (A drain that ends
// by itself, its request served and its lines in order, is backend_serving_test's.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "local_backend/tests/backend_server.h"

namespace quorva::local_backend {
namespace {
namespace server_shutdown_test {

using testing::BackendServer;
using testing::Connection;

// A POST /echo whose body is half sent: the request stays in flight.
struct SlowEcho {
  std::string body;
  Connection conn;

  SlowEcho(BackendServer& server, size_t size) : body(size, 'q'), conn(server.port()) {
    for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
    conn.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
    conn.send(std::string_view(body).substr(0, body.size() / 2));
  }
};

bool refuses_connections(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    try {
      Connection probe(port);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::connection_refused) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The positions of `lines` in `log`, each searched after the previous one; npos for a missing
// or out-of-order line.
std::vector<size_t> positions_in_order(const std::string& log,
                                       const std::vector<std::string>& lines) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const auto& line : lines) {
    const size_t p = from == std::string::npos ? std::string::npos : log.find(line, from);
    at.push_back(p);
    from = p == std::string::npos ? p : p + line.size();
  }
  return at;
}

TEST(ServerShutdown, DrainClosesBothPortsAndASecondCtrlCForcesTheStop) {
  BackendServer server;
  // An idle keep-alive connection must not hold the drain up.
  Connection idle(server.port());
  idle.send(testing::request_text("GET", "/instance_name"));
  ASSERT_EQ(idle.read().status, 200);

  // Half of it is more than the echo reads before its answer's head goes out (1 MiB).
  SlowEcho echo(server, 4 << 20);
  // The access-log line is written once the echo's response head exists: the request is in
  // the handler.
  ASSERT_TRUE(server.wait_for_log("\"POST /echo HTTP/1.1\" 200")) << server.log();

  server.interrupt();
  ASSERT_TRUE(server.wait_for_log("Shutdown initiated, draining existing requests..."))
      << server.log();
  // Draining: both ports stop accepting at once, the idle connection is closed, and the
  // request in flight holds the drain (and the application's shutdown) up.
  EXPECT_TRUE(refuses_connections(server.port()));
  EXPECT_TRUE(refuses_connections(server.site_port()));
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(server.exited());
  EXPECT_EQ(server.log().find("Shutting down application..."), std::string::npos);

  server.interrupt();
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(20)), 0) << server.log();

  const std::string log = server.log();
  const auto at = positions_in_order(
      log, {"Received Ctrl-C signal!", "Shutdown initiated, draining existing requests...",
            "Forcibly shutting down!", "Done"});
  for (size_t p : at) EXPECT_NE(p, std::string::npos) << log;
  EXPECT_EQ(log.find("Server successfully shut down."), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutting down application..."), std::string::npos) << log;
}

}  // namespace server_shutdown_test
}  // namespace
}  // namespace quorva::local_backend
