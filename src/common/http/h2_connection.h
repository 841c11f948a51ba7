#pragma once
// One HTTP/2 connection of the HTTP service (cleartext, prior knowledge: the client opened with
// the HTTP/2 preface), on nghttp2's session.
//
// Each stream becomes a `Request` (version 20, the `:authority` as `Host`) answered by the same
// router and layers as HTTP/1.1, each on a task of its own, so the streams of one connection are
// served concurrently. Request bodies are read on demand under flow control: the window of a
// stream opens again only as the handler reads, so a handler that stops reading stops its
// client. A body a handler leaves unread is read and dropped before the answer goes out, as over
// HTTP/1.1 (up to 1 MiB; past it the answer goes out and the stream is reset with NO_ERROR).
// Response bodies, whole or streamed, are sent as the peer's window allows; a streamed body that
// fails half-way resets its stream (the client sees no complete body).
//
// WebSocket over HTTP/2 (RFC 8441): the connection offers the extended CONNECT
// (SETTINGS_ENABLE_CONNECT_PROTOCOL). A CONNECT stream with a `:protocol` is routed like any
// request, without a body; when its handler answers 2xx with an upgrade, the answer's HEADERS go
// out and the stream is handed to the upgrade as an `H2Tunnel` (h2_tunnel.h). A plain CONNECT
// cannot be handed over: an upgrade answer to it becomes 501.
//
// Time-outs: an idle connection (no open stream) is closed after `io_timeout` with GOAWAY; each
// write, and each wait for a piece of a request body, may take at most `io_timeout`. A stream the
// client resets drops its handler (the access log records 499).
//
// `shutdown` (any thread) announces the end with GOAWAY: no new stream is accepted, the open ones
// are served to the end, then the connection closes. Malformed input ends the connection (GOAWAY
// with PROTOCOL_ERROR when it can still be sent).
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "common/http/message.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"

namespace quorva::common::http {

// The first bytes of every HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class H2Connection {
 public:
  // Streams a connection serves at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  static constexpr uint32_t kMaxConcurrentStreams = 128;

  H2Connection(std::shared_ptr<const Router> router, boost::asio::ip::tcp::socket socket,
               PeerAddress peer, runtime::Duration io_timeout);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Serves the connection until it ends; `already_read` holds the bytes read before (the
  // preface, and whatever followed it). Run it on a strand: every stream's work runs there.
  runtime::Future<void> run(std::string already_read);
  // Starts the graceful end (GOAWAY, open streams finished). Callable from any thread, also
  // before `run` and after it ended.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorva::common::http
