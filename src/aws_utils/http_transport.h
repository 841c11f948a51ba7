#pragma once
// The HTTP transport of the AWS clients: libcurl's multi interface driven by an Asio executor
// (libcurl's socket and timer callbacks become descriptor waits and a timer on it), so any
// number of requests share the executor's threads, never a thread per request. Request bodies
// are sent from memory or streamed from a `storage::ByteStream`; response bodies come back
// whole or as a `storage::ByteStream` that holds at most about 1 MiB unread before the
// connection is paused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/runtime/runtime.h"
#include "storage/storage.h"

namespace quorva::common::http::curl {
class CurlMulti;
}

namespace quorva::aws_utils {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (any case), or none.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// A request body read from a stream while it is sent, with its length when known (otherwise it
// goes chunked).
struct StreamBody {
  storage::ByteStreamPtr stream;
  std::optional<uint64_t> length;
};
using RequestBody = std::variant<std::monostate, storage::Bytes, StreamBody>;

struct TransportRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  RequestBody body;
  // The whole exchange, head and body; none for no limit.
  std::optional<runtime::Duration> timeout;
  std::optional<runtime::Duration> connect_timeout;
  // Gives the body as a stream instead of reading it whole.
  bool stream_response = false;
};

struct TransportResponse {
  uint16_t status = 0;
  Headers headers;
  // The whole body (empty when streamed).
  std::string body;
  // The body as a stream (null unless asked for). Ends with an error item when the connection
  // fails before the end.
  storage::ByteStreamPtr stream;
};

// A failure below HTTP (connect, reset, time-out, a body that could not be read): the request
// may be retried when nothing of a streamed body was consumed.
class TransportError final : public errors::ErrorObjectBase<TransportError> {
 public:
  TransportError(std::string what, bool timed_out)
      : what_(std::move(what)), timed_out_(timed_out) {}
  std::string display() const override { return what_; }
  bool timed_out() const { return timed_out_; }

 private:
  std::string what_;
  bool timed_out_;
};

class HttpTransport {
 public:
  // Runs every transfer on `executor` (its own strand on it).
  explicit HttpTransport(runtime::asio::any_io_executor executor);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // The transport of the process: the process's HTTP engine (an executor of its own, run by one
  // thread, shared with the outbound fetch client), so it serves callers of every runtime and
  // outlives them.
  static std::shared_ptr<HttpTransport> shared();

  // Completes once the response head has arrived (a streamed body follows), or once the whole
  // body has. Throws `TransportError` for transport failures. Safe from any thread.
  runtime::Future<TransportResponse> send(TransportRequest request);

 private:
  explicit HttpTransport(std::shared_ptr<common::http::curl::CurlMulti> engine);

  std::shared_ptr<common::http::curl::CurlMulti> engine_;
};

}  // namespace quorva::aws_utils
