#include "common/http/websocket/websocket.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <deque>
#include <mutex>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "common/runtime/sync.h"
#include "errors/error_metadata.h"

namespace quorva::common::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using runtime::AsyncEvent;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long a connection closed for not reading may take to take the close frame.
constexpr auto kCloseGrace = std::chrono::seconds(5);

[[noreturn]] void refuse(std::string_view tag, std::string_view message) {
  throw errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::string(message)));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> first(const Fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string quoted(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

// ---- messages and errors

std::string Message::debug_string() const {
  auto bytes = [](std::string_view s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    return out + "]";
  };
  switch (kind) {
    case Kind::Text:
      return "Text(" + quoted(data) + ")";
    case Kind::Binary:
      return "Binary(" + bytes(data) + ")";
    case Kind::Ping:
      return "Ping(" + bytes(data) + ")";
    case Kind::Pong:
      return "Pong(" + bytes(data) + ")";
    case Kind::Close:
      if (!close) return "Close(None)";
      return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: {} }}))", close->code,
                         quoted(close->reason));
  }
  return "";
}

std::string WebSocketCodecError::display() const {
  return "WebSocket protocol error: " + ec_.message();
}

bool is_connection_closed_error(const errors::Error& error) {
  for (size_t i = error.layer_count(); i-- > 0;) {
    const auto* codec = dynamic_cast<const WebSocketCodecError*>(&error.layer(i));
    if (codec == nullptr) continue;
    const boost::system::error_code& ec = codec->code();
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == asio::error::not_connected) {
      return true;
    }
  }
  return false;
}

// ---- the handshake

bool header_contains(const Fields& headers, std::string_view name, std::string_view token) {
  const std::optional<std::string_view> value = first(headers, name);
  if (!value || !text::is_valid_utf8(*value)) return false;
  std::string lowered(*value);
  for (char& c : lowered) c = lower(c);
  return lowered.find(token) != std::string::npos;
}

bool header_eq(const Fields& headers, std::string_view name, std::string_view text) {
  const std::optional<std::string_view> value = first(headers, name);
  if (!value || value->size() != text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower((*value)[i]) != lower(text[i])) return false;
  }
  return true;
}

std::string sign(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string input = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

WebSocketUpgrade WebSocketUpgrade::extract(const Request& request) {
  WebSocketUpgrade up;
  if (request.version <= 11) {
    if (request.method != Verb::get) refuse("MethodNotGet", "Request method must be GET");
    if (!header_contains(request.headers, "connection", "upgrade")) {
      refuse("InvalidConnectionHeader", "Connection header did not include upgrade");
    }
    if (!header_eq(request.headers, "upgrade", "websocket")) {
      refuse("InvalidUpgradeHeader", "Upgrade header did not include websocket");
    }
    const std::optional<std::string_view> key = first(request.headers, "sec-websocket-key");
    if (!key) refuse("WebSocketKeyHeaderMissing", "Sec-WebSocket-Key header missing");
    up.key_ = std::string(*key);
  } else if (request.method != Verb::connect) {
    refuse("MethodNotConnect", "Request method must be CONNECT");
  }
  if (!header_eq(request.headers, "sec-websocket-version", "13")) {
    refuse("InvalidWebSocketVersionHeader", "Sec-WebSocket-Version header did not include 13");
  }
  // Only connections the serving loop accepted can be handed over; it records their peer.
  if (!request.peer) refuse("ConnectionNotUpgradable", "WebSocket request could not be upgraded");

  for (auto [it, end] = request.headers.equal_range("sec-websocket-protocol"); it != end; ++it) {
    for (std::string_view piece :
         split_commas(std::string_view(it->value().data(), it->value().size()))) {
      std::string p(trim(piece, " \t\n\f\r"));
      if (std::find(up.protocols_.begin(), up.protocols_.end(), p) == up.protocols_.end()) {
        up.protocols_.push_back(std::move(p));
      }
    }
  }
  for (auto [it, end] = request.headers.equal_range("sec-websocket-extensions"); it != end; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    if (!visible_or_tab(value)) continue;
    for (std::string_view piece : split_commas(value)) {
      const std::string_view p = trim(piece, " \t");
      if (p == "permessage-deflate" || p == "permessage-deflate; client_max_window_bits") {
        up.deflate_ = true;
      }
    }
  }
  return up;
}

// ---- the connection

// What the connection shares between its readers and writers, whatever it runs over.
struct WebSocket::State {
  // Ping and Pong frames go here as they arrive when set (on the strand), instead of being
  // yielded by `next`.
  std::function<void(const Message&)> control_observer;
  virtual ~State() = default;

  WebSocketConfig config;

  std::mutex mu;
  std::deque<Message> out;
  uint64_t queued = 0;
  bool writing = false;
  bool closing = false;
  // A close frame was queued here: the closing handshake is ours, and Beast ends a read that is
  // pending meanwhile with operation_aborted (the close reads the peer's answer itself).
  bool close_queued = false;
  bool dropped = false;
  std::optional<errors::Error> write_error;
  std::shared_ptr<AsyncEvent> changed = AsyncEvent::make();

  void notify() {
    std::shared_ptr<AsyncEvent> ev = std::move(changed);
    changed = AsyncEvent::make();
    ev->set();
  }

  static size_t size_of(const Message& m) {
    return m.data.size() + (m.close ? m.close->reason.size() + 2 : 0);
  }

  // The connection's strand: every codec operation runs there.
  virtual asio::any_io_executor strand() = 0;
  // The next message, read on the strand.
  virtual runtime::Future<std::optional<Message>> read() = 0;
  // Starts writing the queue out.
  virtual void start_writing() = 0;
  // Starts closing with 1008 for a peer that stopped reading.
  virtual void start_closing_for_backlog() = 0;
  // Ends the connection at once (on the strand).
  virtual void cut() = 0;
};

namespace {

// Closes the transport under the codec at once.
void cut_transport(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

// An HTTP/2 stream under the codec. The codec writes the answer of its own handshake, which over
// HTTP/2 already went out as the stream's HEADERS: those bytes are dropped here.
struct TunnelLayer {
  H2Tunnel tunnel;
  bool head_written = false;
  size_t matched = 0;  // bytes of the head's final blank line seen so far

  using executor_type = H2Tunnel::executor_type;
  executor_type get_executor() const noexcept { return tunnel.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return tunnel.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (head_written) {
            tunnel.async_write_some(b, std::move(handler));
            return;
          }
          static constexpr std::string_view kEnd = "\r\n\r\n";
          size_t taken = 0;
          for (auto it = asio::buffer_sequence_begin(b);
               it != asio::buffer_sequence_end(b) && !head_written; ++it) {
            const asio::const_buffer piece(*it);
            const char* p = static_cast<const char*>(piece.data());
            for (size_t i = 0; i < piece.size() && !head_written; ++i, ++taken) {
              matched = p[i] == kEnd[matched] ? matched + 1 : (p[i] == '\r' ? 1 : 0);
              head_written = matched == kEnd.size();
            }
          }
          asio::post(get_executor(),
                     asio::append(std::move(handler), boost::system::error_code{}, taken));
        },
        token, buffers);
  }
};

void cut_transport(TunnelLayer& layer) { layer.tunnel.close(); }
template <typename Handler>
void async_teardown(beast::role_type role, TunnelLayer& layer, Handler&& handler) {
  async_teardown(role, layer.tunnel, std::forward<Handler>(handler));
}
void beast_close_socket(TunnelLayer& layer) { layer.tunnel.close(); }

// The codec over one kind of transport: a TCP connection (HTTP/1.1) or an HTTP/2 stream.
template <typename Next>
struct Codec final : WebSocket::State, std::enable_shared_from_this<Codec<Next>> {
  using Ws = websocket::stream<Next>;
  std::unique_ptr<Ws> ws;
  beast::flat_buffer buffer;
  // Only on the strand.
  std::deque<Message> controls;  // pings and pongs seen while reading
  bool read_ended = false;

  asio::any_io_executor strand() override { return ws->get_executor(); }
  void cut() override { cut_transport(ws->next_layer()); }

  runtime::Future<std::optional<Message>> read() override {
    auto op = [](std::shared_ptr<Codec> self) -> runtime::Future<std::optional<Message>> {
      co_return co_await self->read_one();
    };
    co_return co_await asio::co_spawn(strand(), op(this->shared_from_this()), asio::use_awaitable);
  }
  void start_writing() override {
    asio::co_spawn(strand(), write_loop(this->shared_from_this()), asio::detached);
  }
  void start_closing_for_backlog() override {
    asio::co_spawn(strand(), close_for_backlog(this->shared_from_this()), asio::detached);
  }

  runtime::Future<std::optional<Message>> read_one() {
    if (!controls.empty()) {
      Message m = std::move(controls.front());
      controls.pop_front();
      co_return m;
    }
    if (read_ended) co_return std::nullopt;
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    if (!controls.empty() && !ec) {
      // A data message after control frames: the control frames first.
      Message data{ws->got_text() ? Message::Kind::Text : Message::Kind::Binary,
                   beast::buffers_to_string(buffer.data()), std::nullopt};
      buffer.consume(buffer.size());
      controls.push_back(std::move(data));
      Message m = std::move(controls.front());
      controls.pop_front();
      co_return m;
    }
    if (ec) {
      read_ended = true;
      if (ec == websocket::error::closed) {
        const websocket::close_reason& r = ws->reason();
        std::optional<CloseFrame> frame;
        if (r.code != websocket::close_code::none) {
          frame = CloseFrame{r.code, std::string(r.reason.data(), r.reason.size())};
        }
        // Control frames that came before the close go first.
        controls.push_back(Message::close_with(std::move(frame)));
        Message m = std::move(controls.front());
        controls.pop_front();
        co_return m;
      }
      bool closed_here;
      {
        std::lock_guard lock(mu);
        closed_here = closing || close_queued;
      }
      if (closed_here && ec == asio::error::operation_aborted) co_return std::nullopt;
      throw errors::Error(WebSocketCodecError(ec));
    }
    Message m{ws->got_text() ? Message::Kind::Text : Message::Kind::Binary,
              beast::buffers_to_string(buffer.data()), std::nullopt};
    buffer.consume(buffer.size());
    co_return m;
  }

  // Writes the queue out, one message at a time, until it is empty.
  static runtime::Future<void> write_loop(std::shared_ptr<Codec> self) {
    while (true) {
      Message m;
      {
        std::lock_guard lock(self->mu);
        if (self->out.empty() || self->write_error) {
          self->writing = false;
          self->notify();
          if (self->dropped && !self->closing) self->cut();
          co_return;
        }
        m = std::move(self->out.front());
        self->out.pop_front();
      }
      const size_t size = size_of(m);
      boost::system::error_code ec;
      switch (m.kind) {
        case Message::Kind::Text:
        case Message::Kind::Binary: {
          self->ws->text(m.kind == Message::Kind::Text);
          auto [e, n] = co_await self->ws->async_write(asio::buffer(m.data), kAwait);
          ec = e;
          break;
        }
        case Message::Kind::Ping:
        case Message::Kind::Pong: {
          if (m.data.size() > 125) {
            ec = websocket::error::bad_control_size;
            break;
          }
          websocket::ping_data payload(m.data.data(), m.data.size());
          // Not a conditional around co_await: g++ 12 mis-compiles that.
          if (m.kind == Message::Kind::Ping) {
            auto [e] = co_await self->ws->async_ping(payload, kAwait);
            ec = e;
          } else {
            auto [e] = co_await self->ws->async_pong(payload, kAwait);
            ec = e;
          }
          break;
        }
        case Message::Kind::Close: {
          websocket::close_reason reason;
          if (m.close) {
            reason.code = m.close->code;
            const std::string_view text = std::string_view(m.close->reason).substr(0, 123);
            reason.reason.assign(text.data(), text.size());
          }
          auto [e] = co_await self->ws->async_close(reason, kAwait);
          ec = e;
          break;
        }
      }
      std::lock_guard lock(self->mu);
      self->queued -= std::min<uint64_t>(self->queued, size);
      if (ec) {
        self->write_error = errors::Error(WebSocketCodecError(ec));
        self->out.clear();
        self->queued = 0;
      }
    }
  }

  // The peer stopped reading: what is queued is dropped, the close frame goes out after the write
  // in flight, and the connection is cut if it cannot be sent in time.
  static runtime::Future<void> close_for_backlog(std::shared_ptr<Codec> self) {
    asio::steady_timer grace(self->strand(), kCloseGrace);
    grace.async_wait([weak = std::weak_ptr<Codec>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->cut();
    });
    websocket::close_reason reason(websocket::close_code::policy_error,
                                   "outgoing queue limit exceeded");
    auto [ec] = co_await self->ws->async_close(reason, kAwait);
    (void)ec;
    grace.cancel();
  }
};

template <typename Next>
std::shared_ptr<WebSocket::State> make_codec(std::unique_ptr<websocket::stream<Next>> stream,
                                             WebSocketConfig config) {
  auto codec = std::make_shared<Codec<Next>>();
  codec->ws = std::move(stream);
  codec->config = config;
  std::weak_ptr<Codec<Next>> weak = codec;
  codec->ws->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    auto s = weak.lock();
    if (!s || kind == websocket::frame_type::close) return;
    Message m = kind == websocket::frame_type::ping ? Message::ping(std::string(payload))
                                                    : Message::pong(std::string(payload));
    if (s->control_observer) {
      s->control_observer(m);
    } else {
      s->controls.push_back(std::move(m));
    }
  });
  return codec;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Stream> stream, WebSocketConfig config,
                     std::optional<std::string> protocol)
    : state_(make_codec(std::move(stream), config)), protocol_(std::move(protocol)) {}

WebSocket::WebSocket(std::shared_ptr<State> state, std::optional<std::string> protocol)
    : state_(std::move(state)), protocol_(std::move(protocol)) {}

WebSocket::~WebSocket() {
  std::shared_ptr<State> s = state_;
  bool idle;
  {
    std::lock_guard lock(s->mu);
    s->dropped = true;
    idle = !s->writing;
  }
  // Nobody reads or writes any more: the connection goes once the queue is written.
  if (idle) asio::dispatch(s->strand(), [s] { s->cut(); });
}

runtime::Future<std::optional<Message>> WebSocket::next() {
  std::shared_ptr<State> s = state_;
  co_return co_await s->read();
}

void WebSocket::send(Message message) {
  std::shared_ptr<State> s = state_;
  bool start = false;
  {
    std::lock_guard lock(s->mu);
    if (s->write_error) throw *s->write_error;
    if (s->closing) throw errors::Error(WebSocketCodecError(websocket::error::closed));
    const uint64_t size = State::size_of(message);
    if (s->queued + size > s->config.max_queued_outgoing_bytes) {
      s->closing = true;
      s->out.clear();
      s->queued = 0;
      s->start_closing_for_backlog();
      throw errors::Error(fmt::format(
          "WebSocket closed: the peer left more than {} bytes of outgoing messages unread",
          s->config.max_queued_outgoing_bytes));
    }
    s->queued += size;
    if (message.kind == Message::Kind::Close) s->close_queued = true;
    s->out.push_back(std::move(message));
    if (!s->writing) {
      s->writing = true;
      start = true;
    }
  }
  if (start) s->start_writing();
}

runtime::Future<void> WebSocket::flush() {
  std::shared_ptr<State> s = state_;
  while (true) {
    std::shared_ptr<AsyncEvent> changed;
    {
      std::lock_guard lock(s->mu);
      if (s->write_error) throw *s->write_error;
      if (!s->writing && s->out.empty()) co_return;
      changed = s->changed;
    }
    co_await changed->wait();
  }
}

void WebSocket::observe_control_frames(std::function<void(const Message&)> observer) {
  std::shared_ptr<State> s = state_;
  asio::dispatch(s->strand(), [s, observer = std::move(observer)]() mutable {
    s->control_observer = std::move(observer);
  });
}

void WebSocket::abort() {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->mu);
    s->closing = true;
    s->out.clear();
    s->queued = 0;
  }
  asio::dispatch(s->strand(), [s] { s->cut(); });
}

runtime::Future<void> WebSocket::send_and_flush(Message message) {
  send(std::move(message));
  co_await flush();
}

// ---- the answer and the hand-over

namespace {

// Sets the codec up as the configuration says, runs its side of the handshake (the answer on
// the wire is the one the service's layers saw, or none over HTTP/2), then the callback.
template <typename Next>
runtime::Future<void> run_upgraded(std::unique_ptr<websocket::stream<Next>> ws,
                                   WebSocketConfig config, std::optional<std::string> key,
                                   std::optional<std::string> protocol,
                                   WebSocketUpgrade::Callback callback, Fields answer) {
  ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                 websocket::stream_base::none(), false});
  ws->read_message_max(config.max_message_size);
  ws->write_buffer_bytes(config.write_buffer_size);
  websocket::permessage_deflate pmd;
  pmd.server_enable = config.deflate;
  pmd.client_enable = false;
  pmd.server_max_window_bits = 15;
  pmd.client_max_window_bits = 15;
  pmd.compLevel = 6;
  ws->set_option(pmd);
  ws->set_option(websocket::stream_base::decorator([answer](websocket::response_type& res) {
    for (auto it = res.begin(); it != res.end();) it = res.erase(it);
    for (const auto& f : answer) res.insert(f.name_string(), f.value());
    res.set(beast::http::field::server, "Quorva");
  }));
  // The request as the codec needs it: only what the checks above let through. Over HTTP/2
  // there is no client key; any well-formed one serves, as its answer is dropped.
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/", 11};
  req.set(beast::http::field::host, "quorva");
  req.set(beast::http::field::connection, "upgrade");
  req.set(beast::http::field::upgrade, "websocket");
  req.set(beast::http::field::sec_websocket_key, key.value_or("AAAAAAAAAAAAAAAAAAAAAA=="));
  req.set(beast::http::field::sec_websocket_version, "13");
  if (config.deflate) req.set(beast::http::field::sec_websocket_extensions, "permessage-deflate");
  auto [ec] = co_await ws->async_accept(req, kAwait);
  if (ec) co_return;  // the upgrade failed: nothing runs, nothing is reported
  auto socket = std::make_shared<WebSocket>(make_codec(std::move(ws), config), std::move(protocol));
  try {
    co_await callback(std::move(socket));
  } catch (const std::exception& e) {
    log::warn("common::http::websocket", "websocket handler failed: {}", e.what());
  }
}

}  // namespace

Response WebSocketUpgrade::on_upgrade(Callback callback) && {
  Response res(key_ ? Status::switching_protocols : Status::ok);
  if (key_) {
    res.headers.insert(Field::connection, "upgrade");
    res.headers.insert(Field::upgrade, "websocket");
    res.headers.insert(Field::sec_websocket_accept, sign(*key_));
  }
  if (protocol_) res.headers.insert(Field::sec_websocket_protocol, *protocol_);
  if (deflate_) res.headers.insert("sec-websocket-extensions", "permessage-deflate");
  WebSocketConfig config = config_;
  config.deflate = deflate_;
  res.upgrade = [config, key = key_, protocol = protocol_, callback = std::move(callback),
                 answer = res.headers](UpgradedConnection conn) mutable {
    if (conn.tunnel) {
      // An HTTP/2 stream: the codec runs on the connection's strand, over the stream.
      if (key) return;
      auto ex = conn.tunnel->get_executor();
      auto ws = std::make_unique<websocket::stream<TunnelLayer>>(std::move(*conn.tunnel));
      asio::co_spawn(ex,
                     run_upgraded(std::move(ws), config, std::nullopt, std::move(protocol),
                                  std::move(callback), std::move(answer)),
                     asio::detached);
      return;
    }
    // A client that spoke before the handshake's answer broke the protocol (RFC 6455 4.1), and
    // an HTTP/1.1 upgrade has a key: otherwise the task ends here.
    if (!conn.stream) return;
    if (!key || conn.buffer.size() != 0) {
      boost::system::error_code ignored;
      conn.stream->socket().close(ignored);
      return;
    }
    // The connection moves onto a strand of its own: reads and writes may come from any task.
    tcp::socket& old = conn.stream->socket();
    boost::system::error_code ec;
    const tcp::endpoint local = old.local_endpoint(ec);
    if (ec) return;
    auto strand = asio::make_strand(conn.stream->get_executor());
    const auto fd = old.release(ec);
    if (ec) return;
    tcp::socket moved(strand, local.protocol(), fd);
    auto ws = std::make_unique<WebSocket::Stream>(beast::tcp_stream(std::move(moved)));
    asio::co_spawn(strand,
                   run_upgraded(std::move(ws), config, std::move(key), std::move(protocol),
                                std::move(callback), std::move(answer)),
                   asio::detached);
  };
  return res;
}

}  // namespace quorva::common::http
