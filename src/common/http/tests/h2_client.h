#pragma once
// A small blocking HTTP/2 client on nghttp2 (cleartext, prior knowledge), for what libcurl cannot
// be made to do on cue: several streams open at once on one connection (libcurl 7.88 fails
// streams it queues behind an unanswered one on a prior-knowledge connection), request bodies
// sent piece by piece or left unfinished, the extended CONNECT, and watching for GOAWAY.
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorva::common::http::testing {

class H2Client {
 public:
  struct Answer {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    uint32_t error = 0;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit H2Client(uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        +[](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
            size_t vl, uint8_t, void* u) -> int {
          auto& a = static_cast<H2Client*>(u)->answers_[f->hd.stream_id];
          const std::string name(reinterpret_cast<const char*>(n), nl);
          const std::string value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") {
            a.status = std::stoi(value);
          } else {
            a.headers.emplace(name, value);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        +[](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) -> int {
          static_cast<H2Client*>(u)->answers_[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, +[](nghttp2_session*, int32_t id, uint32_t error, void* u) -> int {
          auto& a = static_cast<H2Client*>(u)->answers_[id];
          a.closed = true;
          a.error = error;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, +[](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
          auto* self = static_cast<H2Client*>(u);
          if (f->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
          if (f->hd.type == NGHTTP2_SETTINGS) self->settings_seen_ = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  int32_t get(const std::string& path) {
    return submit(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}},
        false);
  }

  // Opens a stream with these header fields (pseudo-headers first); with `body`, its DATA are
  // what `send` hands over, ended by `send(id, "", true)`.
  int32_t submit(Headers h, bool body) {
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!body)
      return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, this);
    nghttp2_data_provider provider;
    provider.source.ptr = nullptr;
    provider.read_callback = +[](nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
      auto& out = static_cast<H2Client*>(u)->outgoing_[id];
      const size_t n = std::min(length, out.bytes.size());
      std::memcpy(buf, out.bytes.data(), n);
      out.bytes.erase(0, n);
      if (out.bytes.empty() && out.ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
      return static_cast<ssize_t>(n);
    };
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    outgoing_[id];
    return id;
  }

  // Queues body bytes of a stream opened with `body` (sent by the next `run_until`).
  void send(int32_t id, std::string_view bytes, bool end = false) {
    auto& out = outgoing_[id];
    out.bytes.append(bytes);
    out.ended = out.ended || end;
    nghttp2_session_resume_data(session_, id);
  }

  // Resets a stream (CANCEL).
  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // The body bytes of a stream received so far, taken.
  std::string take_body(int32_t id) { return std::exchange(answers_[id].body, std::string()); }

  // Exchanges frames until `done` holds; false when the connection ends or 15 s pass first.
  template <typename P>
  bool run_until(P done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        boost::asio::write(socket_, boost::asio::buffer(data, static_cast<size_t>(n)));
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd readable{socket_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 50) == 0) continue;
      uint8_t buf[16384];
      boost::system::error_code ec;
      const size_t got = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      if (nghttp2_session_mem_recv(session_, buf, got) < 0) return false;
    }
  }

  const Answer& answer(int32_t id) { return answers_[id]; }
  bool goaway() const { return goaway_; }
  // A setting of the server's first SETTINGS (after a `run_until` has read it).
  uint32_t server_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }
  bool settings_seen() const { return settings_seen_; }

 private:
  struct Outgoing {
    std::string bytes;
    bool ended = false;
  };
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Answer> answers_;
  std::map<int32_t, Outgoing> outgoing_;
  bool goaway_ = false;
  bool settings_seen_ = false;
};

}  // namespace quorva::common::http::testing
