// The floor of bench/compare-sync: our HTTP service and WebSocket code with nothing behind them.
// It accepts WebSocket connections on /api/sync (reading and dropping what they send) and, on
// `POST /broadcast?size=N`, queues one text message of N bytes on every open connection and
// answers once every send is queued. Prints its loopback port; serves until SIGTERM or SIGINT.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/http/tests/test_server.h"
#include "common/http/websocket/websocket.h"

namespace {

using quorva::common::http::Message;
using quorva::common::http::Request;
using quorva::common::http::Response;
using quorva::common::http::WebSocket;
using quorva::common::http::WebSocketUpgrade;
namespace runtime = quorva::runtime;

std::atomic<bool> stop_requested{false};

class Connections {
 public:
  void add(const std::shared_ptr<WebSocket>& s) {
    std::lock_guard lock(mu_);
    open_.insert(s);
  }
  void remove(const std::shared_ptr<WebSocket>& s) {
    std::lock_guard lock(mu_);
    open_.erase(s);
  }
  // Queues `text` on every open connection; a connection whose send fails is left to its reader
  // to drop. Returns how many sends were queued.
  size_t broadcast(const std::string& text) {
    std::lock_guard lock(mu_);
    size_t queued = 0;
    for (const auto& s : open_) {
      try {
        s->send(Message::text(text));
        ++queued;
      } catch (const std::exception&) {
      }
    }
    return queued;
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<WebSocket>> open_;
};

// A JSON text of exactly `size` bytes (at least the bytes of its frame).
std::string message_of_size(size_t size) {
  const std::string head = R"({"type":"Broadcast","pad":")";
  const std::string tail = R"("})";
  const size_t fixed = head.size() + tail.size();
  return head + std::string(size > fixed ? size - fixed : 0, 'x') + tail;
}

}  // namespace

int main() {
  auto connections = std::make_shared<Connections>();
  quorva::common::http::Router router;
  router.get("/api/sync", [connections](Request& request) -> runtime::Future<Response> {
    WebSocketUpgrade upgrade = WebSocketUpgrade::extract(request);
    WebSocketUpgrade::Callback on_socket =
        [connections](std::shared_ptr<WebSocket> socket) -> runtime::Future<void> {
      connections->add(socket);
      try {
        while (co_await socket->next()) {
        }
      } catch (const std::exception&) {
      }
      connections->remove(socket);
    };
    co_return std::move(upgrade).on_upgrade(std::move(on_socket));
  });
  router.post("/broadcast", [connections](Request& request) -> runtime::Future<Response> {
    size_t size = 0;
    const std::string_view query = request.query().value_or("");
    const std::string_view key = "size=";
    if (query.substr(0, key.size()) == key) {
      const std::string_view digits = query.substr(key.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), size);
    }
    if (size == 0 || size > (64u << 20)) {
      co_return Response(quorva::common::http::Status::bad_request, "text/plain",
                         "size=N (1 to 64 MiB) expected");
    }
    const size_t queued = connections->broadcast(message_of_size(size));
    co_return Response::text(std::to_string(queued));
  });
  quorva::common::http::testing::ServiceOptions options;
  options.name = "sync-floor-peer";
  options.max_concurrency = 100000;
  quorva::common::http::testing::TestServer server(std::move(router), options);
  std::printf("sync floor peer listening on %u\n", server.port());
  std::fflush(stdout);
  auto on_signal = +[](int) { stop_requested.store(true); };
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  while (!stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop(std::chrono::seconds(10));
  return 0;
}
