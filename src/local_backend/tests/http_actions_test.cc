// The HTTP-action mount of the main port over a loopback listener against a whole application on
// SQLite, its actions run by a small scripted action side: the URL the action sees, request
// bodies and their limit, the response streamed while the action runs, the ends a run can come
// to, and the access metrics of the mount (its route label, 499 for a client that leaves).
#include <gtest/gtest.h>

#include <vector>

#include "local_backend/tests/http_actions_fixture.h"
#include "local_backend/tests/scripted_actions.h"
#include "metrics/reporting.h"

namespace quorva::local_backend {
namespace {
namespace http_actions_test {

using namespace std::chrono_literals;
using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using common::http::testing::eventually;
using common::http::testing::RawClient;
using testing::HttpActionCall;
using testing::read_until;

common::http::Fields fields(std::vector<std::pair<std::string, std::string>> list) {
  common::http::Fields out;
  for (const auto& [k, v] : list) out.insert(k, v);
  return out;
}

TEST(HttpActionHeaders, ForwardedProto) {
  struct Case {
    std::string forwarded;
    std::optional<std::string> proto;
  } cases[] = {
      {R"(for=1.2.3.4;Proto="https", proto=http)", "https"},
      {"for=1.2.3.4, proto=https", std::nullopt},  // the first element only
      {" proto = http ;host=a", "http"},
      {"host=a;novalue;PROTO=wss", "wss"},
      {"proto=\"\"", ""},
      {"for=x", std::nullopt},
      {"proto=h\x01ttps", std::nullopt},  // not visible ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_forwarded(fields({{"Forwarded", c.forwarded}})), c.proto) << c.forwarded;
  }
  EXPECT_EQ(parse_forwarded(fields({})), std::nullopt);
}

TEST(HttpActionHeaders, DeclaredContentLength) {
  struct Case {
    std::string value;
    std::optional<uint64_t> length;
  } cases[] = {
      {"10", 10},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    udf::HttpActionResponseHead head{200, {{"Content-Length", c.value}}};
    EXPECT_EQ(declared_content_length(head), c.length) << c.value;
  }
  EXPECT_EQ(declared_content_length(udf::HttpActionResponseHead{200, {}}), std::nullopt);
}

// Whatever arrives within `wait`.
std::string read_for(RawClient& client, runtime::Duration wait) {
  std::this_thread::sleep_for(wait);
  std::string out;
  char buf[4096];
  client.socket.non_blocking(true);
  for (;;) {
    boost::system::error_code ec;
    const size_t n = client.socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  client.socket.non_blocking(false);
  return out;
}

class HttpActionsTest : public testing::HttpActionsServerFixture {
 protected:
  isolate::Environments environments() override {
    isolate::Environments envs;
    envs.action = actions_;
    return envs;
  }
  void push_router() override {
    push_analyzed(
        common::components::ComponentId::root(),
        {{"http.js", application::application_function_runner::testing::http_router_module(
                         {"GET /*", "POST /*", "PUT /*", "OPTIONS /*"})}});
  }
  void TearDown() override {
    release_->set();
    HttpActionsServerFixture::TearDown();
  }

  void script(testing::HttpScript s) { actions_->set_http_script(std::move(s)); }

  std::shared_ptr<testing::ScriptedActions> actions_ = std::make_shared<testing::ScriptedActions>();
  std::shared_ptr<runtime::AsyncEvent> release_ = runtime::AsyncEvent::make();
};

// Answers with the URL the action saw.
runtime::Future<void> answer_url(HttpActionCall& call) {
  call.send_head(200);
  call.send_text(call.head.url.href());
  co_return;
}

TEST_P(HttpActionsTest, TheActionSeesTheUrlTheClientUsed) {
  script(&answer_url);
  const std::string local = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string url;
  } cases[] = {
      {"/http/hook?a=1",
       {"x-forwarded-proto: https", "Host: app.quorva.test"},
       "https://app.quorva.test/hook?a=1"},
      {"/http/hook",
       {R"(Forwarded: for=1.2.3.4;Proto="https", proto=http)"},
       "https://" + local + "/hook"},
      {"/http/hook", {"Forwarded: for=1.2.3.4, proto=https"}, "http://" + local + "/hook"},
      {"/http/a/b", {"X-Forwarded-Host: site.quorva.test"}, "http://site.quorva.test/a/b"},
      {"/http/", {}, "http://" + local + "/"},
      {"/http", {}, "http://" + local + "/"},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.headers = c.headers;
    const ClientResponse r = fetch(c.target, req);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.url) << c.target;
  }
  // Without any host there is no URL to give.
  RawClient client(server_->port());
  client.send("GET /http/hook HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client.read_all().starts_with("HTTP/1.0 500")) << "no host";
}

// Answers with what the action read of the body: "none" without one, else the bytes, and after
// a failed read "<n> bytes, then: <error>".
runtime::Future<void> describe_body(HttpActionCall& call) {
  std::string text = "none";
  if (call.body) {
    std::string bytes;
    std::optional<std::string> error;
    while (std::optional<udf::HttpBodyItem> item = co_await call.body->recv()) {
      if (auto* e = std::get_if<errors::Error>(&*item)) {
        error = e->display();
        continue;
      }
      const auto& chunk = std::get<packed_value::ByteBuffer>(*item);
      bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    text = error ? fmt::format("{} bytes, then: {}", bytes.size(), *error) : bytes;
  }
  call.send_head(200);
  call.send_text(text.empty() ? "(empty)" : text);
}

TEST_P(HttpActionsTest, RequestBodiesReachTheActionAsAStream) {
  script(&describe_body);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string seen;
  } cases[] = {
      {"OPTIONS", std::nullopt, "none"},
      {"POST", std::nullopt, "(empty)"},
      {"POST", "hello", "hello"},
      {"PUT", std::string(100000, 'x'), std::string(100000, 'x')},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = c.method;
    req.body = c.body;
    const ClientResponse r = fetch("/http/upload", req);
    EXPECT_EQ(r.status, 200) << c.method;
    EXPECT_EQ(r.body, c.seen) << c.method;
  }
  // A GET request's body stays with the connection.
  RawClient client(server_->port());
  client.send(
      "GET /http/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 7\r\n"
      "Connection: close\r\n\r\nignored");
  EXPECT_TRUE(client.read_all().ends_with("\r\n\r\n4\r\nnone\r\n0\r\n\r\n"));
}

// Answers first, then streams back what it reads of the body.
runtime::Future<void> echo_after_head(HttpActionCall& call) {
  call.send_head(200);
  while (std::optional<udf::HttpBodyItem> item = co_await call.body->recv()) {
    if (std::holds_alternative<errors::Error>(*item)) co_return;
    const auto& chunk = std::get<packed_value::ByteBuffer>(*item);
    call.send_text(std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }
}

TEST_P(HttpActionsTest, TheBodyIsStillReadAfterTheHead) {
  script(&echo_after_head);
  std::string sent;
  for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
  for (const bool http2 : {false, true}) {
    ClientRequest req;
    req.method = "POST";
    req.body = sent;
    req.http2 = http2;
    const ClientResponse r = fetch("/http/echo", req);
    EXPECT_EQ(r.status, 200) << "http2 " << http2;
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_TRUE(r.body == sent) << r.body.size() << " of " << sent.size() << " bytes";
  }
}

TEST_P(HttpActionsTest, BodiesOverTheLimit) {
  script(&describe_body);
  {
    // A declared length over the limit is refused before the action runs.
    RawClient client(server_->port());
    client.send("POST /http/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                std::to_string(kHttpActionBodyLimit + 1) + "\r\nConnection: close\r\n\r\n");
    std::string answer;
    read_until(client, answer, "}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_NE(answer.find("PayloadTooLarge"), std::string::npos) << answer;
    EXPECT_EQ(actions_->http_runs(), 0);
  }
  {
    // A streamed body that grows past the limit while the action reads it: the action's stream
    // ends with an error, and the answer is the client's 413, whatever the action made of it.
    RawClient client(server_->port());
    client.send(
        "POST /http/upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n");
    const std::string mib(1 << 20, 'y');
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", mib.size(), mib);
    for (int i = 0; i < 20; ++i) client.send(chunk);
    client.send("1\r\nz\r\n0\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
    EXPECT_NE(answer.find(R"({"code":"PayloadTooLarge","message":"The request body is larger than )"
                          R"(the limit of 20971520 bytes"})"),
              std::string::npos)
        << answer.substr(0, 300);
  }
  {
    // Up to the limit the body arrives whole.
    ClientRequest req;
    req.method = "POST";
    req.body = std::string(kHttpActionBodyLimit, 'w');
    const ClientResponse r = fetch("/http/upload", req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), kHttpActionBodyLimit);
  }
}

TEST_P(HttpActionsTest, TheResponseStreamsWhileTheActionRuns) {
  auto release = release_;
  script([release](HttpActionCall& call) -> runtime::Future<void> {
    call.send_head(201, {{"x-app", "1"}});
    call.send_text("first-chunk");
    co_await release->wait();
    call.send_text("second-chunk");
  });
  RawClient client(server_->port());
  client.send("GET /http/stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string seen;
  read_until(client, seen, "first-chunk");
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 201")) << seen;
  EXPECT_NE(seen.find("x-app: 1"), std::string::npos) << seen;
  ASSERT_NE(seen.find("first-chunk"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("second-chunk"), std::string::npos);
  release_->set();
  seen += client.read_all();
  EXPECT_NE(seen.find("second-chunk"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n")) << seen;  // a complete chunked body
}

TEST_P(HttpActionsTest, AtTheDeclaredLengthTheLastChunkWaitsForTheActionsNextStep) {
  auto release = release_;
  script([release](HttpActionCall& call) -> runtime::Future<void> {
    call.send_head(200, {{"content-length", "10"}});
    call.send_text("abcd");
    call.send_text("efgh");
    call.send_text("ij");
    co_await release->wait();
  });
  RawClient client(server_->port());
  client.send("GET /http/sized HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string seen;
  read_until(client, seen, "abcdefgh");
  ASSERT_NE(seen.find("abcdefgh"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ij"), std::string::npos) << seen;
  EXPECT_EQ(read_for(client, 300ms).find("ij"), std::string::npos);
  release_->set();
  seen += client.read_all();
  EXPECT_TRUE(seen.ends_with("\r\n\r\nabcdefghij")) << seen;
}

TEST_P(HttpActionsTest, HowARunCanEnd) {
  struct Case {
    std::string name;
    testing::HttpScript script;
    long status;
    std::string body;  // expected to occur in the body
    bool complete;
  };
  std::vector<Case> cases;
  cases.push_back({"a failure after the head cuts the body off",
                   [](HttpActionCall& call) -> runtime::Future<void> {
                     call.send_head(200);
                     call.send_text("partial");
                     throw errors::Error("the action broke");
                   },
                   200, "partial", false});
  cases.push_back({"a failure before the head",
                   [](HttpActionCall&) -> runtime::Future<void> {
                     throw errors::Error(errors::ErrorMetadata::bad_request("BadThing", "nope"));
                   },
                   500, "nope", true});
  cases.push_back({"a run that sends nothing",
                   [](HttpActionCall&) -> runtime::Future<void> { co_return; }, 500, "", true});
  for (Case& c : cases) {
    script(c.script);
    const ClientResponse r = fetch("/http/end");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(r.code == CURLE_OK, c.complete) << c.name << ": " << curl_easy_strerror(r.code);
  }
}

TEST_P(HttpActionsTest, AccessMetricsLabelTheMountAndCountAClientThatLeftAs499) {
  auto release = release_;
  script([release](HttpActionCall& call) -> runtime::Future<void> {
    if (call.head.url.path() == "/slow") co_await release->wait();
    call.send_head(200);
  });
  EXPECT_EQ(fetch("/http/fast/x").status, 200);
  {
    RawClient client(server_->port());
    client.send("GET /http/slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return actions_->http_runs() == 2; }));
  }  // the client goes away before the head
  auto has = [](std::string_view status) {
    const std::string text = metrics::QUORVA_METRICS_REGISTRY->gather_text();
    return text.find(
               fmt::format("endpoint=\"/http/:user_http_action\",is_test=\"false\",method=\"GET\","
                           "status=\"{}\"",
                           status)) != std::string::npos;
  };
  EXPECT_TRUE(has("200"));
  EXPECT_TRUE(eventually([&] { return has("499"); }));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpActionsTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace http_actions_test
}  // namespace
}  // namespace quorva::local_backend
