#include "common/http/h2_connection.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "common/http/http_response_error.h"
#include "common/http/middleware.h"
#include "common/runtime/sync.h"

namespace quorva::common::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using runtime::AsyncEvent;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadBuffer = 16384;
// Bytes of frames gathered before a write.
constexpr size_t kWriteBatch = 64 * 1024;
// The window of each stream (what a client may send ahead of the handler's reading) and of the
// whole connection.
constexpr uint32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 16 << 20;
// Bytes of an unread request body read and dropped before the answer is sent, as over HTTP/1.1:
// clients such as libcurl take a reset of the stream, even with NO_ERROR, for a failure, and stop
// uploading once they have the answer. Past it (or when the client stalls) the answer goes out
// and the stream is reset with NO_ERROR.
constexpr uint64_t kDrainLimit = 1 << 20;
// Request header bytes per stream (names, values and 32 per field, as HTTP/2 counts them).
constexpr size_t kMaxHeaderListBytes = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields HTTP/2 forbids (RFC 9113 8.2.2); the connection's own framing replaces them.
bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

runtime::Future<void> sleep_for(runtime::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kAwait);
  if (ec) throw boost::system::system_error(ec);
}

struct Stream {
  int32_t id = 0;
  Request request;
  std::optional<std::string> authority;
  size_t header_bytes = 0;
  bool started = false;
  // The `:protocol` of an extended CONNECT.
  std::optional<std::string> protocol;

  // The request body as it arrives; bytes are given back to the window as the handler reads.
  std::deque<std::string> body_chunks;
  bool body_ended = false;
  // No reader any more (the handler dropped the body or the answer is out): arriving bytes are
  // dropped.
  bool body_abandoned = false;
  // The handler's reader of the body is gone (set from the handler's task).
  std::atomic<bool> reader_dropped{false};
  // Bytes of the body dropped so far.
  uint64_t dropped = 0;
  // The answer has been sent whole.
  bool answered = false;
  std::shared_ptr<AsyncEvent> body_changed = AsyncEvent::make();

  // Closed by the peer, by a reset or with the connection.
  bool closed = false;
  std::shared_ptr<AsyncEvent> reset = AsyncEvent::make();

  // Handed over as a tunnel (an extended CONNECT answered 2xx): the request's DATA are its input,
  // the answer's DATA its output. One read and one write may wait at a time.
  bool tunnel = false;
  struct PendingRead {
    std::vector<asio::mutable_buffer> buffers;
    H2Tunnel::IoHandler handler;
  };
  std::optional<PendingRead> tunnel_read;
  H2Tunnel::IoHandler tunnel_write;
  size_t tunnel_write_size = 0;

  // The response body: bytes not yet framed, and the source of more.
  std::string out;
  size_t out_offset = 0;
  std::shared_ptr<BodyStream> body_source;
  bool out_eof = false;
  bool out_failed = false;
  bool pulling = false;

  // The stream is gone: its handler and body reader are told, its response body let go.
  void end() {
    closed = true;
    reset->set();
    notify_body();
    // What a tunnel was sent before the end is still read.
    if (!tunnel) body_chunks.clear();
    body_source.reset();
  }

  void notify_body() {
    std::shared_ptr<AsyncEvent> ev = std::move(body_changed);
    body_changed = AsyncEvent::make();
    ev->set();
  }
};

}  // namespace

struct H2Connection::State : std::enable_shared_from_this<H2Connection::State> {
  State(std::shared_ptr<const Router> r, tcp::socket s, PeerAddress p, runtime::Duration t)
      : router(std::move(r)),
        socket(std::move(s)),
        peer(std::move(p)),
        io_timeout(t),
        wake_timer(socket.get_executor()) {}
  ~State() {
    if (session) nghttp2_session_del(session);
  }

  std::shared_ptr<const Router> router;
  tcp::socket socket;
  PeerAddress peer;
  runtime::Duration io_timeout;

  // Set once `run` starts; everything below is touched only there.
  asio::any_io_executor strand;
  std::mutex mu;  // guards `strand` and `shutdown_requested` (shutdown comes from any thread)
  bool shutdown_requested = false;

  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;  // open streams
  asio::steady_timer wake_timer;
  bool wake_pending = false;
  bool goaway_sent = false;
  bool ended = false;

  // The writer has something to do (frames queued, a body piece arrived, the session changed).
  void wake() {
    wake_pending = true;
    wake_timer.cancel();
  }

  Stream* stream_of(int32_t id) {
    if (!session) return nullptr;
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  void consume(int32_t id, size_t n) {
    if (!session || n == 0) return;
    nghttp2_session_consume(session, id, n);
    wake();
  }

  void go_away() {
    if (goaway_sent || !session) return;
    goaway_sent = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake();
  }

  // The connection is gone: every open stream is reset for its handler.
  void close() {
    if (ended) return;
    ended = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::map<int32_t, std::shared_ptr<Stream>> open;
    open.swap(streams);
    for (auto& [id, s] : open) {
      s->end();
      tunnel_event(*s);
    }
    if (session) {
      nghttp2_session_del(session);
      session = nullptr;
    }
    wake_timer.cancel();
  }

  // Feeds received bytes to the session; false when they were malformed (the session then only
  // sends its GOAWAY).
  bool receive(const uint8_t* data, size_t n) {
    if (!session) return false;
    const ssize_t rv = nghttp2_session_mem_recv(session, data, n);
    wake();
    if (rv < 0) {
      log::trace(kLogTarget, "failed to serve connection: {}",
                 nghttp2_strerror(static_cast<int>(rv)));
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
      return false;
    }
    return true;
  }

  // ---- request bodies

  // The stream is held weakly: the body may be kept by the response body it feeds, which the
  // stream holds.
  class Body final : public BodyStream {
   public:
    Body(std::shared_ptr<State> conn, std::shared_ptr<Stream> s)
        : conn_(std::move(conn)), s_(std::move(s)) {}
    ~Body() override {
      if (auto s = s_.lock()) s->reader_dropped = true;
      asio::post(conn_->strand, [conn = conn_, weak = s_] {
        std::shared_ptr<Stream> s = weak.lock();
        if (s && conn->session) conn->abandon_body(*s);
      });
    }
    runtime::Future<std::optional<std::string>> next() override {
      auto op = read(conn_, s_);
      co_return co_await asio::co_spawn(conn_->strand, std::move(op), asio::use_awaitable);
    }

   private:
    static runtime::Future<std::optional<std::string>> read(std::shared_ptr<State> conn,
                                                            std::weak_ptr<Stream> weak) {
      for (;;) {
        std::shared_ptr<Stream> s = weak.lock();
        if (s && !s->body_chunks.empty()) {
          std::string chunk = std::move(s->body_chunks.front());
          s->body_chunks.pop_front();
          conn->consume(s->id, chunk.size());
          co_return chunk;
        }
        if (s && s->body_ended) co_return std::nullopt;
        if (!s || s->closed || conn->ended) {
          throw ::quorva::errors::Error("the HTTP/2 stream was reset before its body ended");
        }
        auto arrived = s->body_changed->wait();
        s.reset();
        auto timer = sleep_for(conn->io_timeout);
        const size_t winner = co_await runtime::first_of(std::move(arrived), std::move(timer));
        if (winner == 1) throw ::quorva::errors::Error("timed out reading the request body");
      }
    }

    std::shared_ptr<State> conn_;
    std::weak_ptr<Stream> s_;
  };

  // ---- responses

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<State*>(user);
    auto* s = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, s->out.size() - s->out_offset);
    std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset < s->out.size()) return static_cast<ssize_t>(n);
    s->out.clear();
    s->out_offset = 0;
    if (s->out_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (s->tunnel) {
      // Everything written is framed: the writer goes on.
      self->tunnel_event(*s);
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    }
    // Resets the stream: the client must not take a cut body for a whole one.
    if (s->out_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    self->pull(s->id);
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // Fetches the next piece of a streamed response body.
  void pull(int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second->pulling) return;
    it->second->pulling = true;
    // Posted: this runs inside the session's data callback, which a piece that is ready at once
    // must not re-enter.
    asio::post(strand, [self = shared_from_this(), s = it->second] {
      asio::co_spawn(self->strand, pull_piece(self, s), asio::detached);
    });
  }

  static runtime::Future<void> pull_piece(std::shared_ptr<State> self, std::shared_ptr<Stream> s) {
    std::optional<std::string> piece;
    bool failed = false;
    std::shared_ptr<BodyStream> source = s->body_source;
    try {
      piece = co_await source->next();
    } catch (const std::exception& e) {
      log::debug(kLogTarget, "response body stream failed: {}", e.what());
      failed = true;
    }
    s->pulling = false;
    if (s->closed || !self->session) co_return;
    if (failed || !piece) s->body_source.reset();
    if (failed) {
      s->out_failed = true;
    } else if (!piece) {
      s->out_eof = true;
    } else {
      s->out += *piece;
    }
    nghttp2_session_resume_data(self->session, s->id);
    self->wake();
  }

  // `tunnel`: the answer's DATA come from the stream's tunnel, and it has no length.
  void submit(const std::shared_ptr<Stream>& s, Response res, bool tunnel = false) {
    if (!session || s->closed) return;
    const unsigned code = res.status_code();
    const bool no_body =
        s->request.method == Verb::head || code == 204 || code == 304 || code < 200;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(code));
    bool has_length = false;
    for (const auto& f : res.headers) {
      std::string name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (is_connection_specific(name)) continue;
      has_length = has_length || name == "content-length";
      fields.emplace_back(std::move(name), std::string(f.value()));
    }
    if (!has_length && !res.stream && !tunnel && code >= 200 && code != 204 && code != 304) {
      fields.emplace_back("content-length", std::to_string(res.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                               reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    int rv;
    if (tunnel) {
      s->tunnel = true;
      nghttp2_data_provider provider;
      provider.source.ptr = s.get();
      provider.read_callback = &State::read_body;
      rv = nghttp2_submit_response(session, s->id, nva.data(), nva.size(), &provider);
    } else if (no_body || (!res.stream && res.body.empty())) {
      rv = nghttp2_submit_response(session, s->id, nva.data(), nva.size(), nullptr);
    } else {
      s->out = std::move(res.body);
      s->body_source = std::move(res.stream);
      s->out_eof = !s->body_source;
      nghttp2_data_provider provider;
      provider.source.ptr = s.get();
      provider.read_callback = &State::read_body;
      rv = nghttp2_submit_response(session, s->id, nva.data(), nva.size(), &provider);
    }
    if (rv != 0) {
      log::trace(kLogTarget, "failed to answer HTTP/2 stream {}: {}", s->id, nghttp2_strerror(rv));
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
    wake();
  }

  // Runs one stream's request through the router; a reset of the stream drops the handler.
  static runtime::Future<void> handle(std::shared_ptr<State> self, std::shared_ptr<Stream> s) {
    std::optional<Response> res;
    auto run = [&self, &s, &res]() -> runtime::Future<void> {
      Response r = co_await self->router->dispatch(s->request);
      res.emplace(std::move(r));
    };
    size_t winner = 1;
    try {
      auto reset_future = s->reset->wait();
      auto handler_future = run();
      winner = co_await runtime::first_of(std::move(reset_future), std::move(handler_future));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "request failed outside the error answers: {}", e.what());
      res = error_response(::quorva::errors::Error(e.what()));
    }
    // A body the handler left unread (never taken, or taken and dropped) is read to its end
    // before the answer; one it handed to the response stays its reader's.
    const bool unread = s->request.body != nullptr || s->reader_dropped;
    s->request.body.reset();
    if (winner == 0 || !res || s->closed) co_return;  // the client went away
    if (res->upgrade) {
      // Only an extended CONNECT answered 2xx becomes a tunnel; a plain CONNECT has no protocol
      // to hand the stream to.
      const unsigned code = res->status_code();
      if (!s->protocol || s->request.method != Verb::connect || code < 200 || code >= 300) {
        res.emplace(Status::not_implemented);
      } else {
        UpgradeHandler upgrade = std::move(res->upgrade);
        self->submit(s, std::move(*res), /*tunnel=*/true);
        if (s->closed || !s->tunnel) co_return;
        auto core = std::make_shared<H2Tunnel::Core>(self, s);
        UpgradedConnection conn{std::nullopt, {}, H2Tunnel(std::move(core))};
        upgrade(std::move(conn));
        co_return;
      }
    }
    // A request that timed out is not waited for any longer: the rest of its body may never
    // come (a stalled client). Its stream is reset once the answer is out.
    if (unread && res->status != Status::request_timeout) {
      self->abandon_body(*s);
      co_await self->drain(s);
      if (s->closed) co_return;
    }
    self->submit(s, std::move(*res));
  }

  void start(const std::shared_ptr<Stream>& s, bool has_body) {
    s->started = true;
    Request& r = s->request;
    r.version = 20;
    r.peer = peer;
    r.method = beast_http::string_to_verb(r.method_name);
    if (s->authority && r.headers.find(Field::host) == r.headers.end()) {
      r.headers.insert(Field::host, *s->authority);
    }
    if (r.target.empty()) r.target = s->authority.value_or("/");
    if (s->protocol && r.method == Verb::connect) {
      // An extended CONNECT: what the client sends is a tunnel's input, not a request body.
    } else if (has_body) {
      r.body = std::make_unique<Body>(shared_from_this(), s);
    } else {
      s->body_ended = true;
    }
    asio::co_spawn(strand, handle(shared_from_this(), s), asio::detached);
  }

  // ---- tunnels

  // Completes the tunnel's waiting read and write as far as the stream allows.
  void tunnel_event(Stream& s) {
    if (!s.tunnel) return;
    if (s.tunnel_read) {
      boost::system::error_code ec;
      size_t n = 0;
      bool ready = true;
      if (asio::buffer_size(s.tunnel_read->buffers) == 0) {
        // Nothing asked for: nothing to wait for.
      } else if (!s.body_chunks.empty()) {
        for (asio::mutable_buffer& b : s.tunnel_read->buffers) {
          while (b.size() > 0 && !s.body_chunks.empty()) {
            std::string& front = s.body_chunks.front();
            const size_t take = std::min(b.size(), front.size());
            std::memcpy(b.data(), front.data(), take);
            b += take;
            n += take;
            if (take == front.size()) {
              s.body_chunks.pop_front();
            } else {
              front.erase(0, take);
            }
          }
        }
        consume(s.id, n);
      } else if (s.body_ended) {
        ec = asio::error::eof;
      } else if (s.closed || ended) {
        ec = asio::error::connection_reset;
      } else {
        ready = false;
      }
      if (ready) complete_tunnel(std::move(s.tunnel_read->handler), ec, n, &s.tunnel_read);
    }
    if (s.tunnel_write) {
      if (s.closed || ended) {
        complete_tunnel(std::move(s.tunnel_write), asio::error::connection_reset, 0, nullptr);
      } else if (s.out_offset == 0 && s.out.empty()) {
        complete_tunnel(std::move(s.tunnel_write), {}, s.tunnel_write_size, nullptr);
      }
    }
  }

  void complete_tunnel(H2Tunnel::IoHandler handler, boost::system::error_code ec, size_t n,
                       std::optional<Stream::PendingRead>* read) {
    if (read) read->reset();
    asio::get_associated_cancellation_slot(handler).clear();
    // Never inside the initiating call. The codec's operations run on this strand too.
    auto box = std::make_shared<H2Tunnel::IoHandler>(std::move(handler));
    asio::post(strand, [box, ec, n] { std::move (*box)(ec, n); });
  }

  // ---- session callbacks

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<State*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->request.target.clear();
    self->streams[s->id] = s;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<State*>(user);
    Stream* s = self->stream_of(frame->hd.stream_id);
    if (!s || s->started) return 0;  // trailers are not kept
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kMaxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method_name = std::string(v);
    } else if (n == ":path") {
      s->request.target = std::string(v);
    } else if (n == ":authority") {
      s->authority = std::string(v);
    } else if (n == ":protocol") {
      s->protocol = std::string(v);
    } else if (!n.starts_with(":")) {
      s->request.headers.insert(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<State*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* raw = self->stream_of(frame->hd.stream_id);
    if (!raw) return 0;
    auto it = self->streams.find(raw->id);
    if (it == self->streams.end()) return 0;
    std::shared_ptr<Stream> s = it->second;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        !s->started) {
      self->start(s, !end);
    }
    if (end && !s->body_ended) {
      s->body_ended = true;
      s->notify_body();
      self->tunnel_event(*s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                           size_t len, void* user) {
    auto* self = static_cast<State*>(user);
    Stream* s = self->stream_of(id);
    if (!s || s->body_abandoned || s->body_ended) {
      nghttp2_session_consume(session, id, len);
      if (s) self->drop(*s, len);
      return 0;
    }
    s->body_chunks.emplace_back(reinterpret_cast<const char*>(data), len);
    s->notify_body();
    self->tunnel_event(*s);
    return 0;
  }

  // Nobody reads the rest of the body: what is buffered is given back to the window now, what
  // follows is dropped as it comes.
  void abandon_body(Stream& s) {
    if (s.body_ended || s.body_abandoned) return;
    s.body_abandoned = true;
    size_t buffered = 0;
    for (const auto& c : s.body_chunks) buffered += c.size();
    s.body_chunks.clear();
    consume(s.id, buffered);
    drop(s, buffered);
  }

  void drop(Stream& s, size_t n) {
    s.dropped += n;
    s.notify_body();
  }

  // Waits until the client has sent the rest of an unread body, at most `kDrainLimit` bytes and
  // `io_timeout` between pieces.
  runtime::Future<void> drain(std::shared_ptr<Stream> s) {
    while (!s->body_ended && !s->closed && !ended && s->dropped <= kDrainLimit) {
      auto arrived = s->body_changed->wait();
      auto timer = sleep_for(io_timeout);
      const size_t winner = co_await runtime::first_of(std::move(arrived), std::move(timer));
      if (winner == 1) break;
    }
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<State*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* s = self->stream_of(frame->hd.stream_id);
    if (!s) return 0;
    s->answered = true;
    // The answer is complete and the rest of the body is not wanted.
    if (!s->body_ended) {
      self->abandon_body(*s);
      s->body_ended = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<State*>(user);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    std::shared_ptr<Stream> s = std::move(it->second);
    self->streams.erase(it);
    s->end();
    self->tunnel_event(*s);
    return 0;
  }

  void make_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &State::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &State::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &State::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &State::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &State::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &State::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows open as handlers read, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
        // WebSocket over HTTP/2: the extended CONNECT.
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }

  // ---- the two loops

  // Waits for `wake`; while no stream is open, at most the idle time, then says goodbye.
  runtime::Future<void> wait_for_work() {
    if (wake_pending) {
      wake_pending = false;
      co_return;
    }
    const bool idle = streams.empty() && !goaway_sent;
    wake_timer.expires_after(idle ? io_timeout : runtime::Duration(std::chrono::hours(24)));
    auto [ec] = co_await wake_timer.async_wait(kAwait);
    wake_pending = false;
    if (!ec && idle && streams.empty()) go_away();
  }

  runtime::Future<bool> write_all(const std::string& bytes) {
    asio::steady_timer deadline(strand, io_timeout);
    deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
      }
    });
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAwait);
    deadline.cancel();
    if (ec) log::trace(kLogTarget, "failed to serve connection: {}", ec.message());
    co_return !ec;
  }

  static runtime::Future<void> write_loop(std::shared_ptr<State> self) {
    std::string batch;
    while (self->session) {
      batch.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(self->session, &data);
        if (n < 0) {
          log::trace(kLogTarget, "failed to serve connection: {}",
                     nghttp2_strerror(static_cast<int>(n)));
          self->close();
          co_return;
        }
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (batch.size() >= kWriteBatch) break;
      }
      if (!batch.empty()) {
        const bool ok = co_await self->write_all(batch);
        if (!ok) break;
        continue;
      }
      if (!nghttp2_session_want_read(self->session) && !nghttp2_session_want_write(self->session)) {
        break;
      }
      co_await self->wait_for_work();
    }
    self->close();
  }

  static runtime::Future<void> read_loop(std::shared_ptr<State> self) {
    std::vector<uint8_t> buf(kReadBuffer);
    while (self->session && nghttp2_session_want_read(self->session)) {
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buf), kAwait);
      if (ec) {
        if (!self->ended) {
          log::trace(kLogTarget, "failed to serve connection: {}", ec.message());
          self->close();
        }
        co_return;
      }
      if (!self->receive(buf.data(), n)) co_return;
    }
  }
};

H2Connection::H2Connection(std::shared_ptr<const Router> router, tcp::socket socket,
                           PeerAddress peer, runtime::Duration io_timeout)
    : state_(std::make_shared<State>(std::move(router), std::move(socket), std::move(peer),
                                     io_timeout)) {}

H2Connection::~H2Connection() = default;

void H2Connection::shutdown() {
  std::shared_ptr<State> s = state_;
  std::lock_guard lock(s->mu);
  s->shutdown_requested = true;
  if (s->strand) asio::post(s->strand, [s] { s->go_away(); });
}

runtime::Future<void> H2Connection::run(std::string already_read) {
  std::shared_ptr<State> self = state_;
  auto ex = co_await asio::this_coro::executor;
  self->make_session();
  bool shutdown_now;
  {
    std::lock_guard lock(self->mu);
    self->strand = ex;
    shutdown_now = self->shutdown_requested;
  }
  const bool ok =
      self->receive(reinterpret_cast<const uint8_t*>(already_read.data()), already_read.size());
  if (shutdown_now) self->go_away();
  if (ok) asio::co_spawn(ex, State::read_loop(self), asio::detached);
  co_await State::write_loop(self);
}

// ---- tunnels

struct H2Tunnel::Core {
  Core(std::shared_ptr<H2Connection::State> c, std::shared_ptr<Stream> s)
      : conn(std::move(c)), stream(std::move(s)), strand(conn->strand) {}
  // The last copy is gone: a stream still open is reset.
  ~Core() {
    asio::post(strand, [conn = conn, s = stream] {
      if (s->closed || s->answered || !conn->session) return;
      nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      conn->wake();
    });
  }
  std::shared_ptr<H2Connection::State> conn;
  std::shared_ptr<Stream> stream;
  asio::any_io_executor strand;
};

namespace {

// Lets terminal cancellation end the tunnel's waiting read or write.
void on_cancel(const std::shared_ptr<H2Tunnel::Core>& core, H2Tunnel::IoHandler& handler,
               bool read) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  std::weak_ptr<H2Tunnel::Core> weak = core;
  slot.assign([weak, read](asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    auto core = weak.lock();
    if (!core) return;
    asio::dispatch(core->strand, [core, read] {
      Stream& s = *core->stream;
      if (read && s.tunnel_read) {
        core->conn->complete_tunnel(std::move(s.tunnel_read->handler),
                                    asio::error::operation_aborted, 0, &s.tunnel_read);
      } else if (!read && s.tunnel_write) {
        core->conn->complete_tunnel(std::move(s.tunnel_write), asio::error::operation_aborted, 0,
                                    nullptr);
      }
    });
  });
}

}  // namespace

H2Tunnel::executor_type H2Tunnel::get_executor() const noexcept { return core_->strand; }

// The handlers are boxed: what asio runs must be copyable, and a type-erased handler is not.
void H2Tunnel::start_read(const std::shared_ptr<Core>& core,
                          std::vector<asio::mutable_buffer> buffers, IoHandler handler) {
  auto box = std::make_shared<IoHandler>(std::move(handler));
  asio::dispatch(core->strand, [core, buffers = std::move(buffers), box]() mutable {
    Stream& s = *core->stream;
    if (s.tunnel_read) {
      core->conn->complete_tunnel(std::move(*box), asio::error::in_progress, 0, nullptr);
      return;
    }
    on_cancel(core, *box, /*read=*/true);
    s.tunnel_read.emplace(Stream::PendingRead{std::move(buffers), std::move(*box)});
    core->conn->tunnel_event(s);
  });
}

void H2Tunnel::start_write(const std::shared_ptr<Core>& core, std::string bytes,
                           IoHandler handler) {
  auto box = std::make_shared<IoHandler>(std::move(handler));
  asio::dispatch(core->strand, [core, bytes = std::move(bytes), box] {
    Stream& s = *core->stream;
    H2Connection::State& conn = *core->conn;
    boost::system::error_code refused;
    if (s.tunnel_write) refused = asio::error::in_progress;
    if (s.out_eof) refused = asio::error::broken_pipe;
    if (s.closed || conn.ended || !conn.session) refused = asio::error::connection_reset;
    if (refused) {
      conn.complete_tunnel(std::move(*box), refused, 0, nullptr);
      return;
    }
    on_cancel(core, *box, /*read=*/false);
    s.tunnel_write.swap(*box);  // not assigned: the type-erased handler's assignment recurses
    s.tunnel_write_size = bytes.size();
    s.out += bytes;
    nghttp2_session_resume_data(conn.session, s.id);
    conn.wake();
    if (bytes.empty()) conn.tunnel_event(s);
  });
}

void H2Tunnel::shutdown_send() {
  asio::dispatch(core_->strand, [core = core_] {
    Stream& s = *core->stream;
    if (s.out_eof || s.closed || !core->conn->session) return;
    s.out_eof = true;
    nghttp2_session_resume_data(core->conn->session, s.id);
    core->conn->wake();
  });
}

void H2Tunnel::close() {
  asio::dispatch(core_->strand, [core = core_] {
    Stream& s = *core->stream;
    H2Connection::State& conn = *core->conn;
    if (!s.closed && conn.session) {
      nghttp2_submit_rst_stream(conn.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
      conn.wake();
    }
    s.end();
    conn.tunnel_event(s);
  });
}

void teardown(boost::beast::role_type, H2Tunnel& tunnel, boost::system::error_code& ec) {
  tunnel.shutdown_send();
  ec = {};
}

void beast_close_socket(H2Tunnel& tunnel) { tunnel.close(); }

}  // namespace quorva::common::http
