#pragma once
// The WebSocket upgrade of an HTTP request and the connection it leaves: the handshake checks
// (RFC 6455 over HTTP/1.1, the extended CONNECT of RFC 8441 over HTTP/2), the answer, and the
// upgraded connection as a source of incoming messages and a sink of outgoing ones.
//
// The frame layer (masking, fragmentation, control frames, UTF-8 checks of text, answers to
// pings, the closing handshake and permessage-deflate) is Beast's websocket stream, configured
// with the limits below. Outgoing messages wait in a queue of their own, written one at a time
// (one write in flight); the bytes waiting there are bounded, and a peer that stops reading
// until the bound is passed has its connection closed with 1008 (policy violation).
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/http/message.h"
#include "common/runtime/runtime.h"

namespace quorva::common::http {

struct WebSocketConfig {
  // The largest incoming message.
  uint64_t max_message_size = 64ull << 20;
  // Bytes of outgoing messages queued and not yet written before the connection is closed.
  uint64_t max_queued_outgoing_bytes = 128ull << 20;
  size_t write_buffer_size = 128 << 10;
  bool deflate = false;
};

struct CloseFrame {
  uint16_t code = 1000;
  std::string reason;
  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

struct Message {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  // The payload of Text (valid UTF-8), Binary, Ping and Pong.
  std::string data;
  // Close only; none for a close without a frame.
  std::optional<CloseFrame> close;

  static Message text(std::string s) { return Message{Kind::Text, std::move(s), std::nullopt}; }
  static Message binary(std::string s) { return Message{Kind::Binary, std::move(s), std::nullopt}; }
  static Message ping(std::string s) { return Message{Kind::Ping, std::move(s), std::nullopt}; }
  static Message pong(std::string s) { return Message{Kind::Pong, std::move(s), std::nullopt}; }
  static Message close_with(std::optional<CloseFrame> f) {
    return Message{Kind::Close, {}, std::move(f)};
  }
  // "Text(\"hi\")", "Binary([1, 2])", "Close(Some(CloseFrame { code: 1000, reason: \"bye\" }))".
  std::string debug_string() const;
  friend bool operator==(const Message&, const Message&) = default;
};

// A failure of the frame codec (or of the connection under it), as the error chain carries it.
class WebSocketCodecError final : public errors::ErrorObjectBase<WebSocketCodecError> {
 public:
  explicit WebSocketCodecError(boost::system::error_code ec) : ec_(ec) {}
  std::string display() const override;
  const boost::system::error_code& code() const { return ec_; }

 private:
  boost::system::error_code ec_;
};

// Whether the error only says that the peer went away: the codec's closed connection, a reset
// without the closing handshake, a send after closing, or a reset or broken connection.
bool is_connection_closed_error(const errors::Error& error);

// The upgraded connection: a TCP connection (HTTP/1.1) or an HTTP/2 stream. Reads and writes
// may come from different tasks; each operation runs on the connection's strand (its own over
// HTTP/1.1, the HTTP/2 connection's over HTTP/2).
class WebSocket {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  // The codec over its transport, and what readers and writers share.
  struct State;

  // Over a TCP connection whose handshake is done.
  WebSocket(std::unique_ptr<Stream> stream, WebSocketConfig config,
            std::optional<std::string> protocol);
  WebSocket(std::shared_ptr<State> state, std::optional<std::string> protocol);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Hands every Ping and Pong to `observer` as it arrives (on the connection's strand), in place
  // of yielding it from `next`: a read waiting for the next data message does not see control
  // frames until that message comes, and a heartbeat needs them at once. Set it before the first
  // `next`.
  void observe_control_frames(std::function<void(const Message&)> observer);

  // The next message, or none once the stream has ended (closing handshake done, connection
  // gone, or after the first error, which is thrown once). Pings and pongs are yielded too; the
  // codec answers pings by itself.
  runtime::Future<std::optional<Message>> next();
  // Queues a message. Throws the codec's error (`WebSocketCodecError`) once writing failed, and
  // an error when the queue would pass its bound (the connection is then closed with 1008).
  void send(Message message);
  // Waits until everything queued has been written.
  runtime::Future<void> flush();
  // send, then flush.
  runtime::Future<void> send_and_flush(Message message);
  // Cuts the connection at once, without a closing handshake: what is queued is dropped, a
  // pending read ends (none), a pending write or flush fails, later sends fail. For a peer that
  // stopped reading, whose writes would otherwise wait for ever. Calling it again does nothing.
  void abort();

  const std::optional<std::string>& protocol() const { return protocol_; }

 private:
  std::shared_ptr<State> state_;
  std::optional<std::string> protocol_;
};

// The WebSocket request of a handler, checked; `on_upgrade` answers it.
class WebSocketUpgrade {
 public:
  // Throws an error carrying ErrorMetadata BadRequest with one of the handshake's tags
  // ("MethodNotGet", "InvalidConnectionHeader", "InvalidUpgradeHeader",
  // "WebSocketKeyHeaderMissing", "MethodNotConnect", "InvalidWebSocketVersionHeader",
  // "ConnectionNotUpgradable"). A request can be upgraded when the serving loop accepted it
  // (it recorded the peer).
  static WebSocketUpgrade extract(const Request& request);

  // The handshake's answer. Once the service has sent it through its layers, the connection is
  // handed over and `callback` runs on a task of its own with the WebSocket; a connection that
  // fails to upgrade ends the task silently and the callback never runs.
  using Callback = std::function<runtime::Future<void>(std::shared_ptr<WebSocket>)>;
  Response on_upgrade(Callback callback) &&;

  const std::optional<std::string>& client_key() const { return key_; }
  // In order offered, duplicates collapsed.
  const std::vector<std::string>& offered_protocols() const { return protocols_; }
  bool deflate_requested() const { return deflate_; }
  WebSocketConfig& config() { return config_; }

 private:
  WebSocketConfig config_;
  std::optional<std::string> protocol_;
  std::optional<std::string> key_;
  std::vector<std::string> protocols_;
  bool deflate_ = false;
};

// The handshake's helpers. `header_contains`: the first value, ASCII-lower-cased, holds `token`
// (lower case) as a substring; false when absent or not UTF-8. `header_eq`: the first value
// equals `text`, ASCII case ignored; false when absent.
bool header_contains(const Fields& headers, std::string_view name, std::string_view token);
bool header_eq(const Fields& headers, std::string_view name, std::string_view text);
// Sec-WebSocket-Accept for a client key: base64 of SHA-1(key + the RFC 6455 GUID).
std::string sign(std::string_view key);

}  // namespace quorva::common::http
