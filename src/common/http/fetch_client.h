#pragma once
// The outbound HTTP client through which actions and log sinks make their requests. One instance
// serves the whole process: callers share it by handle. The production implementation is
// `ProxiedFetchClient` (common/http/fetch/proxied_fetch_client.h).
//
// Requests and responses are streamed: a request body is read chunk by chunk while it is sent,
// and a response comes back as soon as its head has arrived, its body following as a stream.
// Every request carries an abort signal; once it fires, a pending `fetch` fails with
// `FetchAborted` and a response body being read ends with it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/http/message.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::common::http {

// In order, repeated names kept.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Bodies, both ways, are `BodyStream`s (message.h): pieces never empty, none at the end, a
// failing piece thrown.

// A body that yields each of `chunks` once, in order (empty ones left out), then ends.
class ChunkStream final : public BodyStream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  runtime::Future<std::optional<std::string>> next() override {
    while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return std::move(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

inline BodyStreamPtr chunk_stream(std::vector<std::string> chunks) {
  return std::make_unique<ChunkStream>(std::move(chunks));
}

// Fires at most once, from any thread. A signal made by `never()` never fires.
class AbortSignal {
 public:
  static AbortSignal never() { return AbortSignal(nullptr); }
  static AbortSignal make() { return AbortSignal(runtime::AsyncEvent::make()); }

  void abort() const {
    if (event_) event_->set();
  }
  bool aborted() const { return event_ && event_->is_set(); }
  bool can_abort() const { return event_ != nullptr; }
  // Null for a signal that never fires.
  const std::shared_ptr<runtime::AsyncEvent>& event() const { return event_; }

 private:
  explicit AbortSignal(std::shared_ptr<runtime::AsyncEvent> event) : event_(std::move(event)) {}
  std::shared_ptr<runtime::AsyncEvent> event_;
};

// An outbound request held whole in memory (the log sinks send these).
struct HttpRequest {
  HttpHeaders headers;
  std::string url;
  std::string method = "GET";
  std::optional<std::string> body;
};

// The streamed form of an outbound request.
struct HttpRequestStream {
  HttpHeaders headers;
  std::string url;
  std::string method = "GET";
  AbortSignal signal = AbortSignal::never();
  // Null for a request without a body.
  BodyStreamPtr body;

  // Headers, URL and method move over; a body becomes a stream that yields it once; the request
  // cannot be aborted by its sender.
  static HttpRequestStream from(HttpRequest request) {
    HttpRequestStream out;
    out.headers = std::move(request.headers);
    out.url = std::move(request.url);
    out.method = std::move(request.method);
    if (request.body) out.body = chunk_stream({std::move(*request.body)});
    return out;
  }
};

struct HttpResponseStream {
  uint16_t status = 0;
  HttpHeaders headers;
  // The URL of the request, as the caller gave it.
  std::string url;
  // Bytes of the request body handed to the connection so far; grows while the body is sent.
  std::shared_ptr<std::atomic<uint64_t>> request_size;
  // Never null. Ends early with `FetchAborted` when the request's signal fires.
  BodyStreamPtr body;
};

// The error of an aborted request. Callers find it in an error with `find<FetchAborted>()`.
class FetchAborted final : public errors::ErrorObjectBase<FetchAborted> {
 public:
  std::string display() const override { return "The signal has been aborted"; }
  static std::string debug_string() { return "FetchAborted"; }
};

class FetchClient {
 public:
  virtual ~FetchClient() = default;
  // The response once its head has arrived, whatever its status (redirects are not followed).
  // Throws `FetchAborted` when the signal fires first, "Request to {url} forbidden" when the
  // egress proxy refuses the destination (407), and the transport's error otherwise.
  virtual runtime::Future<HttpResponseStream> fetch(HttpRequestStream request) = 0;
};

using FetchClientPtr = std::shared_ptr<FetchClient>;

}  // namespace quorva::common::http
