#pragma once
// Delivery of envelopes to the error tracker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/sentry/protocol.h"

namespace quorva::sentry {

// One envelope: the bytes POSTed to the envelope endpoint.
struct Envelope {
  Uuid event_id;
  std::string body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues the envelope; never blocks on the network.
  virtual void send(Envelope envelope) = 0;
  // Waits until every queued envelope has been handed over (or failed), at most `timeout`.
  // Whether the queue drained in time.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// POSTs envelopes with libcurl from one background thread. The queue holds at most
// `queue_limit` envelopes; more are dropped (with a warning) so that a slow or unreachable
// tracker never holds memory or callers back. A failed delivery is logged and dropped.
class CurlTransport final : public Transport {
 public:
  CurlTransport(std::string url, std::string auth_header, size_t queue_limit = 30);
  // Gives the queue up to two seconds to drain, then aborts any transfer and stops the thread.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  void send(Envelope envelope) override;
  bool flush(std::chrono::milliseconds timeout) override;

 private:
  void run();
  void post(const Envelope& envelope);

  const std::string url_;
  const std::string auth_header_;
  const size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> queue_;
  size_t in_flight_ = 0;
  bool stopping_ = false;
  // Set when the drain time at teardown has run out: aborts the transfer under way.
  std::atomic<bool> abort_{false};
  std::thread worker_;
};

}  // namespace quorva::sentry
