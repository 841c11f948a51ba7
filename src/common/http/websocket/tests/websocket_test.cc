// The handshake's checks and answer on requests built here; the upgraded connection on sockets
// the test accepts itself: an echo with Node's `ws` client (permessage-deflate on and off), and a
// peer that stops reading until the bound on queued outgoing bytes closes it with 1008.
#include "common/http/websocket/websocket.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <future>

#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "runtime/prod.h"

namespace quorva::common::http {
namespace {
namespace websocket_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::shared_ptr<runtime::ProdRuntime> rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return r;
}

Request ws_request() {
  Request r;
  r.method = Verb::get;
  r.version = 11;
  r.headers.insert("Connection", "Upgrade");
  r.headers.insert("Upgrade", "websocket");
  r.headers.insert("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.insert("Sec-WebSocket-Version", "13");
  r.peer = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5000);
  return r;
}

// The tag of the refusal, or "ok".
std::string outcome(const Request& r) {
  errors::testing::Caught c =
      errors::testing::catch_error([&] { (void)WebSocketUpgrade::extract(r); });
  if (!c.thrown) return "ok";
  EXPECT_TRUE(c.bad_request);
  return c.tag.value_or("untagged") + ": " + c.message;
}

TEST(WebSocketUpgrade, HandshakeChecks) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string expected;
  };
  auto set = [](std::string h, std::string v) {
    return [h, v](Request& r) { r.headers.set(h, v); };
  };
  const std::vector<Case> cases{
      {"plain", [](Request&) {}, "ok"},
      {"keep-alive, Upgrade", set("Connection", "keep-alive, Upgrade"), "ok"},
      {"Upgraded passes the substring test", set("Connection", "Upgraded"), "ok"},
      {"WebSocket in any case", set("Upgrade", "WebSocket"), "ok"},
      {"POST", [](Request& r) { r.method = Verb::post; },
       "MethodNotGet: Request method must be GET"},
      {"close", set("Connection", "close"),
       "InvalidConnectionHeader: Connection header did not include upgrade"},
      {"not UTF-8", set("Connection", "up\xffgrade"),
       "InvalidConnectionHeader: Connection header did not include upgrade"},
      {"no Connection", [](Request& r) { r.headers.erase("Connection"); },
       "InvalidConnectionHeader: Connection header did not include upgrade"},
      {"websocket, h2c", set("Upgrade", "websocket, h2c"),
       "InvalidUpgradeHeader: Upgrade header did not include websocket"},
      {"no key", [](Request& r) { r.headers.erase("Sec-WebSocket-Key"); },
       "WebSocketKeyHeaderMissing: Sec-WebSocket-Key header missing"},
      {"version 8", set("Sec-WebSocket-Version", "8"),
       "InvalidWebSocketVersionHeader: Sec-WebSocket-Version header did not include 13"},
      {"first Connection header counts",
       [](Request& r) {
         r.headers.set("Connection", "close");
         r.headers.insert("Connection", "upgrade");
       },
       "InvalidConnectionHeader: Connection header did not include upgrade"},
      {"HTTP/2 GET", [](Request& r) { r.version = 20; },
       "MethodNotConnect: Request method must be CONNECT"},
      {"HTTP/2 CONNECT, version 8",
       [](Request& r) {
         r.version = 20;
         r.method = Verb::connect;
         r.headers.set("Sec-WebSocket-Version", "8");
       },
       "InvalidWebSocketVersionHeader: Sec-WebSocket-Version header did not include 13"},
      {"in-process request", [](Request& r) { r.peer.reset(); },
       "ConnectionNotUpgradable: WebSocket request could not be upgraded"},
  };
  for (const Case& c : cases) {
    Request r = ws_request();
    c.change(r);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

TEST(WebSocketUpgrade, AnswerExtensionsAndProtocols) {
  EXPECT_EQ(sign("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  Response plain = WebSocketUpgrade::extract(ws_request()).on_upgrade({});
  EXPECT_EQ(plain.status_code(), 101);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : plain.headers) headers.emplace_back(f.name_string(), f.value());
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Connection", "upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
  EXPECT_TRUE(plain.upgrade);

  // Extended CONNECT over HTTP/2: 200, no accept value.
  Request h2 = ws_request();
  h2.version = 20;
  h2.method = Verb::connect;
  h2.headers.erase("Sec-WebSocket-Key");
  Response h2_answer = WebSocketUpgrade::extract(h2).on_upgrade({});
  EXPECT_EQ(h2_answer.status_code(), 200);
  EXPECT_EQ(h2_answer.headers.count("Sec-WebSocket-Accept"), 0u);

  struct Case {
    std::vector<std::string> offers;
    bool deflate;
  };
  for (const Case& c : std::vector<Case>{
           {{"x-webkit-deflate-frame, permessage-deflate"}, true},
           {{"permessage-deflate; client_max_window_bits"}, true},
           {{"foo", " permessage-deflate "}, true},
           {{"permessage-deflate; client_max_window_bits=15"}, false},
           {{"Permessage-Deflate"}, false},
           {{"permessage-deflate; server_no_context_takeover"}, false},
           {{"permessage-deflate\x7f"}, false},
           {{}, false},
       }) {
    Request r = ws_request();
    for (const std::string& o : c.offers) r.headers.insert("Sec-WebSocket-Extensions", o);
    WebSocketUpgrade up = WebSocketUpgrade::extract(r);
    EXPECT_EQ(up.deflate_requested(), c.deflate) << (c.offers.empty() ? "" : c.offers[0]);
    Response res = std::move(up).on_upgrade({});
    const auto ext = res.headers.find("sec-websocket-extensions");
    EXPECT_EQ(ext != res.headers.end() ? std::string(ext->value()) : "",
              c.deflate ? "permessage-deflate" : "");
  }

  Request offered = ws_request();
  offered.headers.insert("Sec-WebSocket-Protocol", "a, b");
  offered.headers.insert("Sec-WebSocket-Protocol", " a ");
  WebSocketUpgrade up = WebSocketUpgrade::extract(offered);
  EXPECT_EQ(up.offered_protocols(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::move(up).on_upgrade({}).headers.count("Sec-WebSocket-Protocol"), 0u);
}

TEST(WebSocket, ClosedConnectionErrors) {
  errors::Error pipe{WebSocketCodecError(asio::error::broken_pipe)};
  pipe.context("while sending a transition");
  EXPECT_TRUE(is_connection_closed_error(pipe));
  EXPECT_TRUE(is_connection_closed_error(
      errors::Error(WebSocketCodecError(beast::websocket::error::closed))));
  EXPECT_FALSE(is_connection_closed_error(
      errors::Error(WebSocketCodecError(beast::websocket::error::message_too_big))));
  EXPECT_FALSE(is_connection_closed_error(errors::Error("broken pipe")));
}

// Accepts connections on loopback and upgrades each with `callback`, as the serving loop does.
class UpgradeServer {
 public:
  UpgradeServer(WebSocketUpgrade::Callback callback, WebSocketConfig config = {})
      : acceptor_(rt()->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(rt()->executor(), accept_loop(&acceptor_, std::move(callback), config),
                   asio::detached);
  }
  ~UpgradeServer() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static runtime::Future<void> serve(tcp::socket socket, WebSocketUpgrade::Callback callback,
                                     WebSocketConfig config) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> head;
    co_await beast::http::async_read(stream, buffer, head, asio::use_awaitable);
    Request r;
    r.method = head.method();
    r.version = head.version();
    r.target = std::string(head.target());
    for (const auto& f : head) r.headers.insert(f.name_string(), f.value());
    r.peer = stream.socket().remote_endpoint();
    WebSocketUpgrade up = WebSocketUpgrade::extract(r);
    const bool deflate = up.deflate_requested();
    up.config() = config;
    up.config().deflate = deflate;
    Response res = std::move(up).on_upgrade(std::move(callback));
    res.upgrade(UpgradedConnection{std::move(stream), std::move(buffer), std::nullopt});
  }
  static runtime::Future<void> accept_loop(tcp::acceptor* acceptor,
                                           WebSocketUpgrade::Callback callback,
                                           WebSocketConfig config) {
    while (true) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), callback, config),
                     asio::detached);
    }
  }

  tcp::acceptor acceptor_;
};

// Echoes text and binary messages until the stream ends; keeps the kinds it saw.
struct Echo {
  std::mutex mu;
  std::vector<std::string> seen;

  WebSocketUpgrade::Callback callback() {
    return [this](std::shared_ptr<WebSocket> ws) -> runtime::Future<void> {
      return run(this, std::move(ws));
    };
  }
  static runtime::Future<void> run(Echo* self, std::shared_ptr<WebSocket> ws) {
    while (std::optional<Message> m = co_await ws->next()) {
      {
        std::lock_guard lock(self->mu);
        self->seen.push_back(m->kind == Message::Kind::Binary
                                 ? "Binary(" + std::to_string(m->data.size()) + ")"
                                 : m->debug_string());
      }
      if (m->kind == Message::Kind::Text || m->kind == Message::Kind::Binary) {
        co_await ws->send_and_flush(std::move(*m));
      }
    }
  }
};

std::string run_node(const std::string& url, bool deflate) {
  const std::string cmd = std::string(QUORVA_NODE) + " " + QUORVA_WS_CLIENT_DIR + "/echo.mjs " +
                          url + " " + (deflate ? "on" : "off");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

uint64_t number_after(const std::string& s, const std::string& key) {
  const size_t at = s.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::stoull(s.substr(at + key.size() + 3));
}

TEST(WebSocket, EchoesNodeWsClientWithAndWithoutDeflate) {
  for (bool deflate : {true, false}) {
    Echo echo;
    UpgradeServer server(echo.callback());
    const std::string out = run_node(server.url(), deflate);
    EXPECT_NE(
        out.find(std::string("\"extensions\":\"") + (deflate ? "permessage-deflate" : "") + "\""),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("\"text\":\"hello\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"binaryEqual\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"pong\":\"p1\""), std::string::npos) << out;
    // The codec answers the close with its code.
    EXPECT_NE(out.find("\"close\":{\"code\":4001,"), std::string::npos) << out;
    // A megabyte of one repeated word comes back in far fewer bytes when compressed.
    const uint64_t read = number_after(out, "bytesRead");
    if (deflate) {
      EXPECT_LT(read, 100'000u) << out;
    } else {
      EXPECT_GT(read, 1u << 20) << out;
    }
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.seen, (std::vector<std::string>{
                             "Text(\"hello\")", "Binary(1048576)", "Ping([112, 49])",
                             "Close(Some(CloseFrame { code: 4001, reason: \"bye\" }))"}));
  }
}

// Sends without waiting for the writes, a little at a time, until a send is refused.
runtime::Future<void> flood(std::shared_ptr<WebSocket> ws, std::promise<std::string>* refused) {
  const std::string chunk(256 << 10, 'x');
  while (true) {
    try {
      ws->send(Message::binary(chunk));
    } catch (const errors::Error& e) {
      refused->set_value(e.display());
      co_return;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

TEST(WebSocket, APeerThatStopsReadingIsClosedWith1008) {
  std::promise<std::string> refused;
  auto callback = [&](std::shared_ptr<WebSocket> ws) -> runtime::Future<void> {
    return flood(std::move(ws), &refused);
  };
  WebSocketConfig config;
  config.max_queued_outgoing_bytes = 1 << 20;
  UpgradeServer server(callback, config);

  asio::io_context io;
  beast::websocket::stream<tcp::socket> client(io);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  client.handshake("127.0.0.1", "/");
  // Not reading: the server's sends pile up until the bound.
  std::future<std::string> f = refused.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(f.get().find("more than 1048576 bytes"), std::string::npos);
  // Reading again: what was in flight, then the close frame.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    client.read(buffer, ec);
    buffer.consume(buffer.size());
  }
  EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(client.reason().code, beast::websocket::close_code::policy_error);
}

// Writes until a flush stalls on a peer that does not read, then cuts the connection.
runtime::Future<void> stall_then_abort(std::shared_ptr<WebSocket> ws,
                                       std::promise<std::string>* outcome) {
  const std::string chunk(1 << 20, 'x');
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    ws->send(Message::binary(chunk));
    asio::steady_timer pause(ex, std::chrono::milliseconds(200));
    runtime::Future<void> flushed = ws->flush();
    // Not yet written after 200 ms: the peer's buffers are full.
    auto [which, flush_error, pause_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(flushed), asio::deferred),
            pause.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)pause_error;
    if (which[0] == 0) continue;
    break;
  }
  ws->abort();
  try {
    co_await ws->flush();
    outcome->set_value("flushed");
  } catch (const errors::Error& e) {
    outcome->set_value(e.display());
  }
  ws->abort();  // again: nothing more happens
}

TEST(WebSocket, AbortCutsAStalledConnection) {
  std::promise<std::string> outcome;
  auto callback = [&](std::shared_ptr<WebSocket> ws) -> runtime::Future<void> {
    return stall_then_abort(std::move(ws), &outcome);
  };
  UpgradeServer server(callback);
  asio::io_context io;
  beast::websocket::stream<tcp::socket> client(io);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  client.handshake("127.0.0.1", "/");
  std::future<std::string> f = outcome.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(f.get().find("WebSocket protocol error"), std::string::npos);
  // The client reads what was written before the cut, then the connection ends without a close
  // frame.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    client.read(buffer, ec);
    buffer.consume(buffer.size());
  }
  EXPECT_NE(ec, beast::websocket::error::closed) << ec.message();
}

// Reads once and tells what the read gave: a message, "ended", or the error.
runtime::Future<void> read_once(std::shared_ptr<WebSocket> ws, std::promise<std::string>* outcome) {
  try {
    std::optional<Message> m = co_await ws->next();
    outcome->set_value(m ? m->debug_string() : "ended");
  } catch (const errors::Error& e) {
    outcome->set_value(e.display());
  }
}

// Closes the connection from this side while a read is pending (a server going away).
runtime::Future<void> close_while_reading(std::shared_ptr<WebSocket> ws,
                                          std::promise<std::string>* read) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_once(ws, read), asio::detached);
  asio::steady_timer pause(ex, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::use_awaitable);
  ws->send(Message::close_with(CloseFrame{1001, "going away"}));
  co_await ws->flush();
}

TEST(WebSocket, OurCloseEndsAPendingReadOnceThePeerAnswers) {
  std::promise<std::string> read;
  auto callback = [&](std::shared_ptr<WebSocket> ws) -> runtime::Future<void> {
    return close_while_reading(std::move(ws), &read);
  };
  UpgradeServer server(callback);
  asio::io_context io;
  beast::websocket::stream<tcp::socket> client(io);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  client.handshake("127.0.0.1", "/");
  // Reading the close answers it.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  client.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(client.reason().code, 1001);
  std::future<std::string> f = read.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(f.get(), "ended");
}

}  // namespace websocket_test
}  // namespace
}  // namespace quorva::common::http
