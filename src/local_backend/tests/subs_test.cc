// The sync WebSocket endpoint over a loopback socket, with scripted workers in place of the sync
// worker: the upgrade's refusals, which clients get chunked transitions, the last message and
// close frame for each way a session ends, the heartbeat and the silence limit, and a peer that
// stops reading. The session's time limits are shortened through `SyncSessionLimits`.
// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/subs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "errors/error_chain.h"
#include "local_backend/open_sessions.h"
#include "local_backend/subs_metrics.h"
#include "value/value_json.h"

namespace quorva::local_backend {
namespace {
namespace subs_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using common::http::Request;
using common::http::Response;
using common::http::WebSocket;
using common::http::WebSocketUpgrade;
using namespace std::chrono_literals;

// A worker part in tests: gets the session's inputs, may answer through `outgoing`.
using Script = std::function<runtime::Future<void>(SyncWorkerPartInputs&)>;

// Serves GET /api/sync with `run_sync_session` over a scripted worker.
class SessionServer {
 public:
  SessionServer(Script script, bool chunks = false, SyncSessionLimits limits = {},
                std::variant<uint64_t, errors::Error> partition = uint64_t{7},
                std::shared_ptr<runtime::AsyncEvent> stopping = nullptr)
      : script_(std::move(script)),
        chunks_(chunks),
        limits_(limits),
        partition_(std::move(partition)),
        stopping_(std::move(stopping)),
        server_(router()) {}

  // The session must be over before its server goes.
  ~SessionServer() { EXPECT_TRUE(ended_within(30s)); }

  uint16_t port() const { return server_.port(); }
  // Waits for the session to end; false when it did not within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    return ended_.wait_for(limit) == std::future_status::ready;
  }

 private:
  static runtime::Future<void> worker_part(Script script, SyncWorkerPartInputs inputs) {
    co_await script(inputs);
  }
  static runtime::Future<void> session(SessionServer* self, runtime::RuntimePtr rt,
                                       std::shared_ptr<WebSocket> socket) {
    Script script = self->script_;
    SyncWorkerPart worker = [script](SyncWorkerPartInputs inputs) {
      return worker_part(script, std::move(inputs));
    };
    co_await run_sync_session(rt, std::move(socket), self->partition_, self->chunks_, nullptr,
                              std::move(worker), self->limits_, self->stopping_);
    self->done_.set_value();
  }
  common::http::Router router() {
    common::http::Router r;
    r.get("/api/sync", [this](Request& request) -> runtime::Future<Response> {
      SessionServer* self = this;
      runtime::RuntimePtr rt = self->rt_;
      WebSocketUpgrade up = WebSocketUpgrade::extract(request);
      co_return std::move(up).on_upgrade(
          [self, rt](std::shared_ptr<WebSocket> ws) { return session(self, rt, std::move(ws)); });
    });
    return r;
  }

  runtime::RuntimePtr rt_ = runtime::ProdRuntime::make(common::http::testing::shared_executor());
  Script script_;
  bool chunks_;
  SyncSessionLimits limits_;
  std::variant<uint64_t, errors::Error> partition_;
  std::shared_ptr<runtime::AsyncEvent> stopping_;
  std::promise<void> done_;
  std::shared_future<void> ended_ = done_.get_future().share();
  common::http::testing::TestServer server_;
};

// A blocking WebSocket client; reads fail after 20 s instead of hanging. Reading answers the
// server's pings (the codec does), which it counts.
struct Client {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  int pings = 0;
  boost::system::error_code ended;

  explicit Client(uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      if (kind == beast::websocket::frame_type::ping) ++pings;
    });
    ws.handshake("127.0.0.1", "/api/sync");
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  // The next text message; none once the connection ended (`ended` says how).
  std::optional<std::string> next() {
    beast::flat_buffer buffer;
    ws.read(buffer, ended);
    if (ended) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // Every message until the end.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (std::optional<std::string> m = next()) out.push_back(std::move(*m));
    return out;
  }
  uint16_t close_code() const { return ws.reason().code; }
};

std::string connect_message() {
  return R"({"type":"Connect","sessionId":"8f1c2c3e-3f4b-4b0e-9a55-0d5f1b2c3d4e",)"
         R"("connectionCount":0,"lastCloseReason":"InitialConnect"})";
}

// Sends one message, then waits for the client's messages to end.
Script send_then_drain(sync_types::ServerMessage message) {
  return [message](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    in.outgoing.send({message, std::chrono::steady_clock::now()});
    while (co_await in.client_messages.next()) {
    }
  };
}

// Waits for the first client message, then fails with `error` after leaving `identity`.
Script fail_after_first_message(errors::Error error, uint32_t identity) {
  return [error, identity](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    co_await in.client_messages.next();
    *in.identity_version = sync_types::IdentityVersion(identity);
    throw error;
  };
}

sync_types::ServerMessage transition_of_bytes(size_t bytes) {
  sync_types::Transition t;
  t.start_version = sync_types::StateVersion{};
  t.end_version = sync_types::StateVersion{};
  const std::string text = "\"" + std::string(bytes, 'a') + "\"";
  t.modifications.emplace_back(sync_types::QueryUpdated{
      sync_types::QueryId{0}, sync_types::PackedValue::from_stored_text(text), {}, std::nullopt});
  return sync_types::ServerMessage(std::move(t));
}

// A member's compact JSON text ("" when absent).
std::string field(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::to_string(*m) : "";
}
std::string chunk_of(const std::string& text) {
  return json::parse(text).find("chunk")->as_string();
}

double counter(quorva::metrics::Counter& c) { return static_cast<double>(c.value().get()); }
double gauge(const std::string& partition) {
  auto s = subs_metrics::SYNC_PROTOCOL_WEBSOCKETS_TOTAL->find({partition});
  return s ? s->value.get() : 0;
}

TEST(SyncEndpoint, UpgradeRefusals) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string tag;
    std::string message;
  };
  auto base = [] {
    Request r;
    r.method = common::http::Verb::get;
    r.version = 11;
    r.target = "/api/sync";
    r.headers.insert("Connection", "keep-alive, Upgrade");
    r.headers.insert("Upgrade", "websocket");
    r.headers.insert("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    r.headers.insert("Sec-WebSocket-Version", "13");
    return r;
  };
  const std::vector<Case> cases = {
      {"post", [](Request& r) { r.method = common::http::Verb::post; }, "MethodNotGet",
       "Request method must be GET"},
      {"no upgrade token", [](Request& r) { r.headers.set("Connection", "keep-alive"); },
       "InvalidConnectionHeader", "Connection header did not include upgrade"},
      {"other protocol", [](Request& r) { r.headers.set("Upgrade", "h2c"); },
       "InvalidUpgradeHeader", "Upgrade header did not include websocket"},
      {"no key", [](Request& r) { r.headers.erase("Sec-WebSocket-Key"); },
       "WebSocketKeyHeaderMissing", "Sec-WebSocket-Key header missing"},
      {"version 8", [](Request& r) { r.headers.set("Sec-WebSocket-Version", "8"); },
       "InvalidWebSocketVersionHeader", "Sec-WebSocket-Version header did not include 13"},
      {"not from a served connection", [](Request&) {}, "ConnectionNotUpgradable",
       "WebSocket request could not be upgraded"},
      {"bad client version", [](Request& r) { r.headers.set("quorva-client", "nodash"); },
       "InvalidClientVersion", ""},
  };
  auto rt = runtime::ProdRuntime::make(common::http::testing::shared_executor());
  for (const Case& c : cases) {
    Request r = base();
    c.change(r);
    RouterState state{rt, nullptr, nullptr, nullptr, nullptr};
    try {
      rt->block_on("main", sync(state, r));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::http_status(e), 400) << c.name;
      EXPECT_EQ(errors::short_msg(e), c.tag) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(errors::msg(e), c.message) << c.name;
      }
    }
  }
}

TEST(SyncEndpoint, TransitionChunksByClientVersion) {
  using common::version::ClientVersion;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"npm-1.28.0", true},          {"npm-2.0.0", true},       {"npm-1.27.9", false},
      {"npm-1.28.0-alpha.1", false}, {"npm-cli-1.30.0", false}, {"python-1.30.0", false},
      {"npm-nonsense", false},
  };
  for (const auto& [text, chunks] : cases) {
    EXPECT_EQ(
        new_sync_worker_config(ClientVersion::parse(text), nullptr).supports_transition_chunks,
        chunks)
        << text;
  }
  EXPECT_FALSE(
      new_sync_worker_config(ClientVersion::unknown(), nullptr).supports_transition_chunks);
}

TEST(SyncEndpoint, MessagesBothWaysAndAClientClose) {
  const double in_before = counter(*subs_metrics::BACKEND_WS_IN_TOTAL);
  const double pings_before = counter(*subs_metrics::BACKEND_PING_TOTAL);
  // Answers each client message with a MutationResponse naming its kind's position.
  Script echo = [](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    while (auto m = co_await in.client_messages.next()) {
      sync_types::MutationResponse r{static_cast<uint32_t>(m->first.kind.index()),
                                     sync_types::PackedValue::from_stored_text("null"),
                                     std::nullopt,
                                     {}};
      in.outgoing.send({sync_types::ServerMessage(std::move(r)), std::chrono::steady_clock::now()});
    }
  };
  SessionServer server(echo);
  {
    Client client(server.port());
    client.send(connect_message());
    std::optional<std::string> answer = client.next();
    ASSERT_TRUE(answer);
    json::Value v = json::parse(*answer);
    EXPECT_EQ(field(v, "type"), "\"MutationResponse\"");
    EXPECT_EQ(field(v, "requestId"), "0");
    EXPECT_GE(client.pings, 1);  // the first heartbeat goes at once
    EXPECT_EQ(gauge("7"), 1);
    // The client closes: no message and no close frame of the server's own follow.
    client.ws.close(beast::websocket::close_code::normal);
    EXPECT_TRUE(client.rest().empty());
  }
  ASSERT_TRUE(server.ended_within(10s));
  EXPECT_EQ(gauge("7"), 0);
  EXPECT_EQ(counter(*subs_metrics::BACKEND_WS_IN_TOTAL), in_before + 1);
  EXPECT_GE(counter(*subs_metrics::BACKEND_PING_TOTAL), pings_before + 1);
}

// The server stopping: the client gets 1001 and, answering it, ends the session at once; one that
// does not read loses the connection after the closing limit. Either way the session ends, and
// the count of open sessions that the server's stop waits on drops to zero.
TEST(SyncEndpoint, TheServerStoppingClosesSessions) {
  auto drain = [](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    while (co_await in.client_messages.next()) {
    }
  };
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "client answers the close" : "client does not read");
    SyncSessionLimits limits;
    limits.closing = answers ? 5s : 300ms;
    auto stopping = runtime::AsyncEvent::make();
    SessionServer server(drain, false, limits, uint64_t{7}, stopping);
    Client client(server.port());
    client.send(connect_message());
    EXPECT_FALSE(server.ended_within(200ms));
    const auto stopped_at = std::chrono::steady_clock::now();
    stopping->set();
    if (answers) {
      EXPECT_TRUE(client.rest().empty());
      EXPECT_EQ(client.ended, beast::websocket::error::closed) << client.ended.message();
      EXPECT_EQ(client.close_code(), 1001);
      EXPECT_EQ(std::string(client.ws.reason().reason.data(), client.ws.reason().reason.size()),
                "Server shutting down");
    }
    ASSERT_TRUE(server.ended_within(10s));
    // An answered close does not wait for the limit.
    if (answers) {
      EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 4s);
    }
  }

  auto sessions = OpenSessions::make();
  auto rt = runtime::ProdRuntime::make(common::http::testing::shared_executor());
  std::shared_ptr<void> a = sessions->enter();
  std::shared_ptr<void> b = sessions->enter();
  std::shared_future<void> closed =
      std::async(std::launch::async, [&] { rt->block_on("main", sessions->all_closed()); }).share();
  a.reset();
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(sessions->open(), 1u);
  b.reset();
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  rt->block_on("main", sessions->all_closed());  // none open: at once
}

TEST(SyncEndpoint, HowASessionEnds) {
  struct Case {
    std::string name;
    std::string client_sends;  // a text frame, or "binary"
    Script worker;
    // The last message's JSON, or empty for none.
    std::string last;
    errors::Error close_for;
  };
  auto drain = [](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    while (co_await in.client_messages.next()) {
    }
  };
  using errors::ErrorMetadata;
  auto bad_json = errors::into_error(ErrorMetadata::bad_request("WSMessageInvalidJson", "x"));
  const std::vector<Case> cases = {
      {"empty object", "{}", drain,
       R"({"type":"FatalError","error":"Received Invalid JSON on websocket: missing field `type`"})",
       bad_json},
      {"not JSON", "{", drain, "FatalError", bad_json},
      {"binary frame", "binary", drain, "", errors::Error("Unexpected message type")},
      {"auth update failed", connect_message(),
       fail_after_first_message(
           errors::into_error(ErrorMetadata::auth_update_failed("AuthFailed", "bad token")), 3),
       R"({"type":"AuthError","error":"bad token","baseVersion":3,"authUpdateAttempted":true})",
       errors::into_error(ErrorMetadata::auth_update_failed("AuthFailed", "bad token"))},
      {"unauthenticated", connect_message(),
       fail_after_first_message(
           errors::into_error(ErrorMetadata::unauthenticated("TokenExpired", "expired")), 1),
       R"({"type":"AuthError","error":"expired","baseVersion":1,"authUpdateAttempted":false})",
       errors::into_error(ErrorMetadata::unauthenticated("TokenExpired", "expired"))},
      {"forbidden", connect_message(),
       fail_after_first_message(errors::into_error(ErrorMetadata::forbidden("No", "not yours")), 0),
       R"({"type":"FatalError","error":"not yours"})",
       errors::into_error(ErrorMetadata::forbidden("No", "not yours"))},
      {"overloaded", connect_message(),
       fail_after_first_message(errors::into_error(ErrorMetadata::overloaded("Busy", "later")), 0),
       "", errors::into_error(ErrorMetadata::overloaded("Busy", "later"))},
  };
  for (const Case& c : cases) {
    SessionServer server(c.worker);
    Client client(server.port());
    if (c.client_sends == "binary") {
      client.ws.binary(true);
      client.ws.write(asio::buffer(std::string("\x01\x02")));
    } else {
      client.send(c.client_sends);
    }
    std::vector<std::string> got = client.rest();
    EXPECT_EQ(client.ended, beast::websocket::error::closed)
        << c.name << ": " << client.ended.message();
    // A close without a code reads as code 0 ("none").
    const std::optional<errors::CloseFrame> expected = errors::close_frame(c.close_for);
    EXPECT_EQ(client.close_code(), expected ? expected->code : 0) << c.name;
    if (c.last.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0]);
    } else if (c.last.front() != '{') {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_NE(got[0].find(c.last), std::string::npos) << c.name << ": " << got[0];
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.last}) << c.name;
    }
    EXPECT_TRUE(server.ended_within(10s)) << c.name;
  }
}

TEST(SyncEndpoint, PartitionUnknown) {
  SessionServer server([](SyncWorkerPartInputs&) -> runtime::Future<void> { co_return; }, false, {},
                       errors::into_error(errors::ErrorMetadata::overloaded("NoPartition", "x")));
  Client client(server.port());
  EXPECT_TRUE(client.rest().empty());
  EXPECT_EQ(client.close_code(), errors::CloseFrame::kTryAgainLater);
  ASSERT_TRUE(server.ended_within(10s));
  EXPECT_EQ(gauge("unknown"), 0);
}

TEST(SyncEndpoint, LargeTransitionsAreChunkedOnlyForClientsThatJoinThem) {
  for (bool chunks : {true, false}) {
    SessionServer server(send_then_drain(transition_of_bytes(12'000'000)), chunks);
    Client client(server.port());
    std::vector<std::string> got;
    for (size_t i = 0; i < (chunks ? 3 : 1); ++i) {
      std::optional<std::string> m = client.next();
      ASSERT_TRUE(m) << client.ended.message();
      got.push_back(std::move(*m));
    }
    std::string whole;
    if (chunks) {
      ASSERT_EQ(got.size(), 3u);
      for (size_t i = 0; i < got.size(); ++i) {
        json::Value v = json::parse(got[i]);
        EXPECT_EQ(field(v, "type"), "\"TransitionChunk\"");
        EXPECT_EQ(field(v, "partNumber"), std::to_string(i));
        EXPECT_EQ(field(v, "totalParts"), "3");
        whole += chunk_of(got[i]);
      }
      EXPECT_LE(chunk_of(got[0]).size(), 5'000'000u);
    } else {
      ASSERT_EQ(got.size(), 1u);
      whole = got[0];
    }
    // The joined text is the stamped transition.
    json::Value t = json::parse(whole);
    EXPECT_EQ(field(t, "type"), "\"Transition\"") << chunks;
    EXPECT_NE(t.find("serverTs"), nullptr) << chunks;
    client.ws.close(beast::websocket::close_code::normal);
  }
}

TEST(SyncEndpoint, SilenceLimitAndHeartbeat) {
  SyncSessionLimits limits;
  limits.heartbeat = 50ms;
  limits.silence = 600ms;
  limits.closing = 300ms;  // the silent client never answers the close either
  const double timeouts_before = counter(*subs_metrics::BACKEND_CLIENT_TIMEOUT_TOTAL);
  const double pongs_before = counter(*subs_metrics::BACKEND_PONG_TOTAL);
  auto drain = [](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    while (co_await in.client_messages.next()) {
    }
  };
  {
    // Reading answers every ping: the session stays up well past the limit.
    SessionServer server(drain, false, limits);
    Client client(server.port());
    std::thread reader([&] { client.rest(); });
    EXPECT_FALSE(server.ended_within(1500ms));
    boost::system::error_code ignored;
    client.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    reader.join();
    EXPECT_GT(counter(*subs_metrics::BACKEND_PONG_TOTAL), pongs_before + 5);
  }
  {
    // Not reading, not answering: timed out between the limit and one heartbeat after it.
    SessionServer server(drain, false, limits);
    Client client(server.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.ended_within(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    // The connection is gone (reading the queued pings may fail on answering them).
    client.rest();
    EXPECT_NE(client.ended, boost::system::errc::resource_unavailable_try_again);
    EXPECT_EQ(counter(*subs_metrics::BACKEND_CLIENT_TIMEOUT_TOTAL), timeouts_before + 1);
  }
}

TEST(SyncEndpoint, APeerThatStopsReadingIsCut) {
  SyncSessionLimits limits;
  limits.write_stall = 500ms;
  limits.closing = 300ms;
  // Large responses, one after another, for ever: only the write limit ends this session.
  Script flood = [](SyncWorkerPartInputs& in) -> runtime::Future<void> {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      sync_types::ActionResponse r{
          0,
          sync_types::PackedValue::from_stored_text("\"" + std::string(1 << 20, 'x') + "\""),
          {}};
      try {
        if (in.outgoing.send(
                {sync_types::ServerMessage(std::move(r)), std::chrono::steady_clock::now()})) {
          co_return;  // the send loop is gone
        }
      } catch (const errors::Error&) {
        co_return;  // too much waits unread
      }
      asio::steady_timer pause(ex, 5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  SessionServer server(flood, false, limits);
  Client client(server.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.ended_within(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // What reached the client's buffers, then the cut.
  client.rest();
  EXPECT_NE(client.ended, beast::websocket::error::closed);
  EXPECT_FALSE(client.ended == boost::system::errc::resource_unavailable_try_again);
}

}  // namespace subs_test
}  // namespace
}  // namespace quorva::local_backend
