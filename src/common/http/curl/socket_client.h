#pragma once
// HTTP/1.1 to a local peer over a Unix domain socket, on the process's libcurl engine: the Node
// executor's transport. The socket decides the peer, so a request names only a method and a path
// (the URL names the loopback host); environment proxies never apply.
//
// A client is a cheap handle: copies share the engine, whose connection cache keeps the
// socket's connections open between requests. One time limit covers a whole exchange, from
// connecting until the last byte of the reply body has been read. A reply comes back as soon as
// its head has arrived; its body follows chunk by chunk as the connection delivers it.
//
// Failures carry an `ExchangeFailure` layer that says what went wrong, so callers can tell a
// limit that expired before the reply head from a connection that could not be made, and both
// from everything else.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "common/http/curl/curl_multi.h"
#include "common/runtime/runtime.h"

namespace quorva::common::http::curl {

class ExchangeFailure final : public errors::ErrorObjectBase<ExchangeFailure> {
 public:
  enum class Kind {
    // The exchange's time limit expired.
    TimedOut,
    // No connection could be made (nothing listens on the socket, or no socket file).
    ConnectFailed,
    // Anything else: a broken connection, an unreadable reply, a failing setup.
    Other,
  };
  ExchangeFailure(Kind kind, bool head_received, std::string text)
      : kind_(kind), head_received_(head_received), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // Whether the reply head had arrived before the failure.
  bool head_received() const { return head_received_; }
  std::string display() const override { return text_; }

 private:
  Kind kind_;
  bool head_received_;
  std::string text_;
};

struct SocketRequest {
  std::string method = "GET";
  // Starts with "/".
  std::string path = "/";
  HeaderList headers;
  std::optional<std::string> body;
  // The limit of the whole exchange; none when absent.
  std::optional<std::chrono::milliseconds> time_limit;
};

// The reply of one exchange; the exchange ends (and its connection goes back to the cache) once
// the body has been read to its end, or is cancelled when the reply is dropped before that.
class SocketResponse {
 public:
  explicit SocketResponse(std::shared_ptr<TransferOwner> owner);

  uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, never empty; nothing once the body has ended. Throws an error
  // with an `ExchangeFailure` layer when the connection breaks or the limit expires first.
  runtime::Future<std::optional<std::string>> next_chunk();
  // The rest of the body.
  runtime::Future<std::string> read_all();

 private:
  std::shared_ptr<TransferOwner> owner_;
  uint16_t status_ = 0;
  HeaderList headers_;
};

class UnixSocketClient {
 public:
  explicit UnixSocketClient(std::string socket_path,
                            std::shared_ptr<CurlMulti> engine = CurlMulti::shared());

  // Sends the request and completes once the reply head has arrived, whatever its status.
  // Throws an error with an `ExchangeFailure` layer when no head arrives; a plain error for a
  // method, path or header that is not valid HTTP.
  runtime::Future<SocketResponse> send(SocketRequest request) const;

  const std::string& socket_path() const { return *socket_path_; }

 private:
  std::shared_ptr<const std::string> socket_path_;
  std::shared_ptr<CurlMulti> engine_;
};

}  // namespace quorva::common::http::curl
