// WebSocket over HTTP/2 (the extended CONNECT of RFC 8441) through the HTTP service on 127.0.0.1,
// driven by an nghttp2 client that frames its WebSocket messages by hand: the setting that
// offers it, the handshake's answers, messages both ways (plain and compressed), both closing
// directions, and what a stream that cannot be a tunnel gets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <mutex>

#include "common/http/tests/h2_client.h"
#include "common/http/tests/test_server.h"
#include "common/http/websocket/websocket.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::common::http {
namespace {
namespace websocket_h2_test {

using testing::H2Client;
using testing::TestServer;

// One WebSocket frame as the client reads it (the server's are unmasked).
struct Frame {
  bool fin = true;
  bool rsv1 = false;
  int opcode = 0;
  std::string payload;
};

// A client frame: masked, as RFC 6455 asks of clients.
std::string client_frame(int opcode, std::string_view payload, bool rsv1 = false) {
  std::string out;
  out += static_cast<char>(0x80 | (rsv1 ? 0x40 : 0) | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// Takes the complete frames off the front of `bytes`.
std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> out;
  for (;;) {
    if (bytes.size() < 2) return out;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    size_t len = b1 & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (bytes.size() < 4) return out;
      len = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
      at = 4;
    } else if (len == 127) {
      if (bytes.size() < 10) return out;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[i]);
      at = 10;
    }
    if ((b1 & 0x80) != 0 || bytes.size() < at + len) return out;  // masked: not the server's
    out.push_back(Frame{(b0 & 0x80) != 0, (b0 & 0x40) != 0, b0 & 0x0f, bytes.substr(at, len)});
    bytes.erase(0, at + len);
  }
}

// permessage-deflate's coding of one message (raw deflate, flushed, the final empty block cut).
std::string deflate_message(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out.substr(0, out.size() - 4);
}

// The client's inflater of the server's messages: it keeps its window from one message to the
// next (the server may refer back to earlier ones).
class Inflater {
 public:
  Inflater() { inflateInit2(&z_, -15); }
  ~Inflater() { inflateEnd(&z_); }
  std::string message(std::string coded) {
    coded += std::string("\x00\x00\xff\xff", 4);
    unsigned char out[1 << 16];
    z_.next_in = reinterpret_cast<Bytef*>(coded.data());
    z_.avail_in = static_cast<uInt>(coded.size());
    z_.next_out = out;
    z_.avail_out = sizeof(out);
    inflate(&z_, Z_SYNC_FLUSH);
    return std::string(reinterpret_cast<const char*>(out), sizeof(out) - z_.avail_out);
  }

 private:
  z_stream z_{};
};

// A WebSocket route that echoes text and binary messages; records how each session ended.
struct EchoRoute {
  std::mutex mu;
  std::vector<std::string> ends;
  std::promise<void> first_end;
  bool signalled = false;

  Router router() {
    Router r;
    r.methods({Verb::get, Verb::connect}, "/ws", [this](Request& req) -> runtime::Future<Response> {
      WebSocketUpgrade up = WebSocketUpgrade::extract(req);
      co_return std::move(up).on_upgrade(
          [this](std::shared_ptr<WebSocket> ws) { return echo(this, std::move(ws)); });
    });
    return r;
  }

  static runtime::Future<void> echo(EchoRoute* self, std::shared_ptr<WebSocket> ws) {
    std::string end = "stream ended";
    try {
      while (std::optional<Message> m = co_await ws->next()) {
        if (m->kind == Message::Kind::Text && m->data == "close please") {
          ws->send(Message::close_with(CloseFrame{4001, "asked"}));
        } else if (m->kind == Message::Kind::Text || m->kind == Message::Kind::Binary) {
          ws->send(std::move(*m));
        } else if (m->kind == Message::Kind::Close) {
          end = "close " + std::to_string(m->close ? m->close->code : 0);
        }
      }
      co_await ws->flush();
    } catch (const errors::Error& e) {
      end = is_connection_closed_error(e) ? "connection closed" : "error " + e.display();
    }
    std::lock_guard lock(self->mu);
    self->ends.push_back(end);
    if (!self->signalled) {
      self->signalled = true;
      self->first_end.set_value();
    }
  }
};

H2Client::Headers extended_connect(std::string version = "13",
                                   std::optional<std::string> extensions = std::nullopt) {
  H2Client::Headers h = {{":method", "CONNECT"}, {":protocol", "websocket"},
                         {":scheme", "http"},    {":authority", "127.0.0.1"},
                         {":path", "/ws"},       {"sec-websocket-version", version}};
  if (extensions) h.emplace_back("sec-websocket-extensions", *extensions);
  return h;
}

TEST(WebSocketOverH2, ExtendedConnectCarriesMessagesBothWays) {
  EchoRoute route;
  TestServer server(route.router());
  H2Client client(server.port());
  const int32_t id = client.submit(extended_connect(), true);
  ASSERT_TRUE(client.run_until([&] { return client.answer(id).status != 0; }));
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1u);
  EXPECT_EQ(client.answer(id).status, 200);
  EXPECT_EQ(client.answer(id).header("sec-websocket-accept"), "");
  EXPECT_EQ(client.answer(id).header("sec-websocket-extensions"), "");
  EXPECT_FALSE(client.answer(id).closed);

  // Text, then a binary message of more than one DATA frame, sent in small pieces.
  client.send(id, client_frame(0x1, "hello over h2"));
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string framed = client_frame(0x2, big);
  for (size_t i = 0; i < framed.size(); i += 5000) {
    client.send(id, std::string_view(framed).substr(i, 5000));
  }
  std::string wire;
  std::vector<Frame> frames;
  ASSERT_TRUE(client.run_until([&] {
    wire += client.take_body(id);
    for (Frame& f : take_frames(wire)) frames.push_back(std::move(f));
    return frames.size() >= 2;
  }));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0x1);
  EXPECT_EQ(frames[0].payload, "hello over h2");
  EXPECT_EQ(frames[1].opcode, 0x2);
  EXPECT_TRUE(frames[1].payload == big);

  // The client closes: the server answers the close frame, then ends its side of the stream.
  client.send(id, client_frame(0x8, std::string("\x03\xe8", 2) + "done"));
  ASSERT_TRUE(client.run_until([&] { return client.answer(id).closed; }));
  wire += client.take_body(id);
  frames = take_frames(wire);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x8);
  EXPECT_EQ(frames[0].payload.substr(0, 2), std::string("\x03\xe8", 2));
  ASSERT_EQ(route.first_end.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  std::lock_guard lock(route.mu);
  EXPECT_EQ(route.ends, std::vector<std::string>{"close 1000"});
}

TEST(WebSocketOverH2, DeflateServerCloseResetAndRefusals) {
  EchoRoute route;
  TestServer server(route.router());
  H2Client client(server.port());

  // permessage-deflate negotiated: a compressed message comes back compressed.
  const int32_t deflated = client.submit(extended_connect("13", "permessage-deflate"), true);
  const std::string text = "compressed, compressed, compressed over HTTP/2";
  client.send(deflated, client_frame(0x1, deflate_message(text), /*rsv1=*/true));
  std::vector<Frame> frames;
  std::string wire;
  ASSERT_TRUE(client.run_until([&] {
    wire = client.answer(deflated).body;
    frames = take_frames(wire);
    return !frames.empty();
  }));
  EXPECT_EQ(client.answer(deflated).status, 200);
  EXPECT_EQ(client.answer(deflated).header("sec-websocket-extensions"), "permessage-deflate");
  EXPECT_TRUE(frames[0].rsv1);
  Inflater inflater;
  EXPECT_EQ(inflater.message(frames[0].payload), text);

  // The server closes: its close frame, then the end of the stream once the client answers.
  const int32_t closing = client.submit(extended_connect(), true);
  client.send(closing, client_frame(0x1, "close please"));
  ASSERT_TRUE(client.run_until([&] {
    wire = client.answer(closing).body;
    return !take_frames(wire).empty();
  }));
  wire = client.answer(closing).body;
  frames = take_frames(wire);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x8);
  EXPECT_EQ(frames[0].payload, std::string("\x0f\xa1", 2) + "asked");
  client.send(closing, client_frame(0x8, std::string("\x0f\xa1", 2)), /*end=*/true);
  ASSERT_TRUE(client.run_until([&] { return client.answer(closing).closed; }));

  // A stream the client resets ends its session's reads.
  const int32_t reset = client.submit(extended_connect(), true);
  client.send(reset, client_frame(0x1, "ping"));
  ASSERT_TRUE(client.run_until([&] { return !client.answer(reset).body.empty(); }));
  client.reset(reset);
  ASSERT_TRUE(client.run_until([&] {
    std::lock_guard lock(route.mu);
    return route.ends.size() == 2;
  }));

  // A version other than 13 is the handshake's 400, over HTTP/2 as well.
  const int32_t old_version = client.submit(extended_connect("8"), true);
  ASSERT_TRUE(client.run_until([&] { return client.answer(old_version).closed; }));
  EXPECT_EQ(client.answer(old_version).status, 400);
  EXPECT_NE(client.answer(old_version).body.find("InvalidWebSocketVersionHeader"),
            std::string::npos);
  // The first session is still served after all that.
  client.send(deflated, client_frame(0x1, deflate_message("still here"), /*rsv1=*/true));
  client.take_body(deflated);
  ASSERT_TRUE(client.run_until([&] {
    wire = client.answer(deflated).body;
    frames = take_frames(wire);
    return !frames.empty();
  }));
  EXPECT_EQ(inflater.message(frames[0].payload), "still here");

  // Its session has ended before the route it records into goes away.
  client.reset(deflated);
  ASSERT_TRUE(client.run_until([&] {
    std::lock_guard lock(route.mu);
    return route.ends.size() == 3;
  }));
}

}  // namespace websocket_h2_test
}  // namespace
}  // namespace quorva::common::http
