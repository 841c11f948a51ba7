#pragma once
// What the sink tests share to see requests on the wire: a receiver on 127.0.0.1 that records
// every request and answers each with the next scripted status (200 once the script is spent, a
// status of 0 closing the connection without an answer) or with the status a function of the
// request chooses, the production runtime and the production fetch client, which reach it
// directly (no proxy).
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/fetch/proxied_fetch_client.h"
#include "common/http/fetch/tests/loopback.h"
#include "log_streaming/log_manager.h"
#include "runtime/loopback_testing.h"

namespace quorva::log_streaming::testing {

class Receiver {
 public:
  // Chooses the status of each request (0 closes without an answer).
  using Answer = std::function<unsigned(const common::http::testing::Request&)>;

  explicit Receiver(std::vector<unsigned> statuses = {})
      : Receiver(Answer(nullptr), std::move(statuses)) {}
  explicit Receiver(Answer answer, std::vector<unsigned> statuses = {})
      : answer_(std::move(answer)),
        script_(statuses.begin(), statuses.end()),
        server_([this](const common::http::testing::Request& request,
                       common::http::testing::tcp::socket& s) {
          const unsigned status = answer_ ? answer_(request) : next();
          if (status == 0) return;
          common::http::testing::write_response(s, status, {}, "{}");
        }) {}

  std::string origin() const { return server_.origin(); }
  std::vector<common::http::testing::Seen> seen() { return server_.seen(); }

 private:
  unsigned next() {
    std::lock_guard lock(mu_);
    if (script_.empty()) return 200;
    const unsigned s = script_.front();
    script_.pop_front();
    return s;
  }

  Answer answer_;
  std::mutex mu_;
  std::deque<unsigned> script_;
  common::http::testing::Server server_;
};

inline std::shared_ptr<runtime::ProdRuntime> prod() { return runtime::testing::loopback_runtime(); }

inline common::http::FetchClientPtr loopback_fetch() {
  return std::make_shared<common::http::ProxiedFetchClient>(std::nullopt, "quorva-test",
                                                            common::http::RedirectPolicy::none());
}

inline std::shared_ptr<SharedDeploymentMetadata> deployment_metadata() {
  return std::make_shared<SharedDeploymentMetadata>(
      LoggingDeploymentMetadata{.deployment_name = "app"});
}

}  // namespace quorva::log_streaming::testing
