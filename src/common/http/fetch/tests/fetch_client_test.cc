// The fetch client against loopback servers of the test's own: the exchange as sent and as
// answered, streamed request and response bodies with their byte counter, the abort signal
// before and during the body, decoded bodies, the egress proxy (plain and CONNECT) and the errors.
#include "common/http/fetch/proxied_fetch_client.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/content_coding/test_encoders.h"
#include "common/http/fetch/tests/loopback.h"
#include "errors/testing.h"
#include "runtime/loopback_testing.h"

namespace quorva::common::http {
namespace {
namespace fetch_client_test {

using content_coding::testing::brotli;
using content_coding::testing::gzip;

using testing::Gate;
using testing::Request;
using testing::Seen;
using testing::Server;
using testing::tcp;

std::shared_ptr<runtime::ProdRuntime> rt() { return runtime::testing::loopback_runtime(); }

template <typename T>
T run(runtime::Future<T> f) {
  return rt()->block_on("test_fetch", std::move(f));
}

HttpResponseStream fetch(FetchClient& client, HttpRequestStream request) {
  return run(client.fetch(std::move(request)));
}

HttpRequestStream get(std::string url) {
  HttpRequestStream r;
  r.url = std::move(url);
  return r;
}

runtime::Future<std::string> read_all(BodyStream& body) {
  std::string out;
  while (std::optional<std::string> chunk = co_await body.next()) out += *chunk;
  co_return out;
}

std::optional<std::string> header(const HttpHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string caught(const std::function<void()>& f) {
  errors::testing::Caught c = errors::testing::catch_error(f);
  EXPECT_TRUE(c.thrown);
  return c.message;
}

// Whether `f` throws an error that holds FetchAborted, with its text.
bool aborted(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.is<FetchAborted>() && e.display() == "The signal has been aborted";
  }
  return false;
}

void answer(const Request& req, tcp::socket& s) {
  const std::string target(req.target());
  if (target == "/moved") {
    testing::write_response(s, 302, {{"Location", "/elsewhere"}}, "");
  } else if (target == "/teapot") {
    testing::write_response(s, 418, {}, "short and stout");
  } else if (target == "/fail") {
    testing::write_response(s, 503, {{"Retry-After", "1"}}, "later");
  } else if (target == "/denied") {
    testing::write_response(s, 407, {{"Proxy-Authenticate", "Basic"}}, "");
  } else {
    testing::write_response(s, 200, {{"X-Echo", "one"}, {"X-Echo", "two"}},
                            "body of " + std::string(req.method_string()));
  }
}

TEST(FetchClient, SendsTheRequestAndAnswersAnyStatus) {
  Server server(answer);
  ProxiedFetchClient client(std::nullopt, "app");
  HttpRequestStream req = get(server.origin() + "/hello");
  req.headers = {{"X-Many", "1"}, {"x-many", "2"}, {"X-Empty", ""}};
  HttpResponseStream res = fetch(client, std::move(req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.url, server.origin() + "/hello");
  EXPECT_EQ(run(read_all(*res.body)), "body of GET");
  EXPECT_EQ(res.request_size->load(), 0u);
  // Repeated response headers stay apart, in order.
  std::vector<std::string> echoes;
  for (const auto& [k, v] : res.headers) {
    if (k == "X-Echo") echoes.push_back(v);
  }
  EXPECT_EQ(echoes, (std::vector<std::string>{"one", "two"}));

  const Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "Quorva/1.0");
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip, br");
  EXPECT_TRUE(seen.has("X-Empty"));
  std::vector<std::string> many;
  for (const auto& [k, v] : seen.headers) {
    if (boost::beast::iequals(k, "x-many")) many.push_back(v);
  }
  EXPECT_EQ(many, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(seen.has("Proxy-Authorization"));

  // Redirects come back as they are; other statuses are responses, not errors.
  struct Case {
    std::string path;
    uint16_t status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/moved", 302, ""}, {"/teapot", 418, "short and stout"}, {"/fail", 503, "later"}}) {
    HttpResponseStream r = fetch(client, get(server.origin() + c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(run(read_all(*r.body)), c.body) << c.path;
  }
  HttpResponseStream moved = fetch(client, get(server.origin() + "/moved"));
  EXPECT_EQ(header(moved.headers, "Location"), "/elsewhere");
  for (const Seen& s : server.seen()) EXPECT_NE(s.target, "/elsewhere");

  // HEAD has no body; an extension method travels as given.
  HttpRequestStream head = get(server.origin() + "/hello");
  head.method = "HEAD";
  EXPECT_EQ(run(read_all(*fetch(client, std::move(head)).body)), "");
  HttpRequestStream purge = get(server.origin() + "/hello");
  purge.method = "PURGE";
  EXPECT_EQ(run(read_all(*fetch(client, std::move(purge)).body)), "body of PURGE");
}

// A body that yields its chunks one at a time, as a script's stream would, or fails.
class SlowBody final : public BodyStream {
 public:
  SlowBody(std::vector<std::string> chunks, bool fail_at_end)
      : chunks_(std::move(chunks)), fail_(fail_at_end) {}
  runtime::Future<std::optional<std::string>> next() override {
    auto timer = boost::asio::steady_timer(co_await boost::asio::this_coro::executor,
                                           std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (i_ < chunks_.size()) co_return chunks_[i_++];
    if (fail_) throw errors::Error("the script's stream broke");
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  size_t i_ = 0;
  bool fail_;
};

TEST(FetchClient, StreamsTheRequestBodyAndCountsIt) {
  Server server([](const Request& req, tcp::socket& s) {
    testing::write_response(s, 200, {}, "got " + std::to_string(req.body().size()));
  });
  ProxiedFetchClient client(std::nullopt, "app");
  const std::vector<std::string> chunks{std::string(10, 'a'), std::string(20, 'b'),
                                        std::string(30, 'c')};
  for (bool with_length : {false, true}) {
    HttpRequestStream req = get(server.origin() + "/upload");
    req.method = "POST";
    if (with_length) req.headers.emplace_back("Content-Length", "60");
    req.body = std::make_unique<SlowBody>(chunks, false);
    HttpResponseStream res = fetch(client, std::move(req));
    EXPECT_EQ(run(read_all(*res.body)), "got 60");
    EXPECT_EQ(res.request_size->load(), 60u);
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.body, chunks[0] + chunks[1] + chunks[2]);
    EXPECT_EQ(seen.header("Content-Length"), with_length ? "60" : "");
    EXPECT_EQ(seen.header("Transfer-Encoding"), with_length ? "" : "chunked");
  }

  // A buffered request becomes a one-chunk stream.
  HttpResponseStream res = fetch(
      client, HttpRequestStream::from(HttpRequest{{}, server.origin() + "/one", "PUT", "hello"}));
  EXPECT_EQ(run(read_all(*res.body)), "got 5");
  EXPECT_EQ(res.request_size->load(), 5u);
  EXPECT_EQ(server.seen().back().method, "PUT");

  // A body that fails while it is sent fails the request with the body's error in the chain.
  HttpRequestStream broken = get(server.origin() + "/broken");
  broken.method = "POST";
  broken.body = std::make_unique<SlowBody>(chunks, true);
  errors::testing::Caught c =
      errors::testing::catch_error([&] { (void)fetch(client, std::move(broken)); });
  EXPECT_TRUE(c.thrown);
  EXPECT_NE(c.chain.find("the script's stream broke"), std::string::npos) << c.chain;
}

TEST(FetchClient, TheSignalAbortsThePendingRequestAndTheBody) {
  Gate release;
  Server server([&](const Request& req, tcp::socket& s) {
    if (req.target() == "/stall") {
      release.wait();
      return;
    }
    testing::write_head(s, 200, {}, true);
    testing::write_chunk(s, "first ");
    testing::write_chunk(s, "second");
    release.wait();
    testing::write_chunk(s, "never read");
    testing::write_chunk(s, "");
  });
  ProxiedFetchClient client(std::nullopt, "app");

  // Before the head: fetch fails with FetchAborted.
  {
    HttpRequestStream req = get(server.origin() + "/stall");
    req.signal = AbortSignal::make();
    const AbortSignal signal = req.signal;
    auto timer = std::make_shared<boost::asio::steady_timer>(rt()->executor());
    timer->expires_after(std::chrono::milliseconds(50));
    timer->async_wait([signal](auto) { signal.abort(); });
    EXPECT_TRUE(aborted([&] { (void)fetch(client, std::move(req)); }));
  }

  // While the body is read: the chunks before it, then FetchAborted, then the end.
  HttpRequestStream req = get(server.origin() + "/stream");
  req.signal = AbortSignal::make();
  const AbortSignal signal = req.signal;
  HttpResponseStream res = fetch(client, std::move(req));
  std::string before;
  while (before.size() < std::string("first second").size()) {
    before += *run(res.body->next());
  }
  EXPECT_EQ(before, "first second");
  signal.abort();
  EXPECT_TRUE(aborted([&] { (void)run(res.body->next()); }));
  EXPECT_EQ(run(res.body->next()), std::nullopt);
  release.open();

  // A signal that never fires is an ordinary request, and so is one made but never used.
  HttpRequestStream plain = get(server.origin() + "/stream");
  plain.signal = AbortSignal::make();
  EXPECT_EQ(run(read_all(*fetch(client, std::move(plain)).body)), "first secondnever read");
}

TEST(FetchClient, DecodesGzipAndBrotliBodies) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  Server server([&](const Request& req, tcp::socket& s) {
    const std::string target(req.target());
    if (target == "/gzip") {
      testing::write_response(s, 200, {{"Content-Encoding", "gzip"}}, gzip(text));
    } else if (target == "/br") {
      // Streamed in small chunks, so the decoder sees partial input.
      const std::string coded = brotli(text);
      testing::write_head(s, 200, {{"Content-Encoding", "br"}}, true);
      for (size_t i = 0; i < coded.size(); i += 100) {
        testing::write_chunk(s, std::string_view(coded).substr(i, 100));
      }
      testing::write_chunk(s, "");
    } else if (target == "/gzip-bomb" || target == "/br-bomb") {
      const std::string zeros(32 << 20, '\0');
      const bool gz = target == "/gzip-bomb";
      testing::write_response(s, 200, {{"Content-Encoding", gz ? "gzip" : "br"}},
                              gz ? gzip(zeros) : brotli(zeros));
    } else if (target == "/deflate") {
      testing::write_response(s, 200, {{"Content-Encoding", "deflate"}}, "as sent");
    } else {
      testing::write_response(s, 200, {{"Content-Encoding", "gzip"}}, "not gzip at all");
    }
  });
  ProxiedFetchClient client(std::nullopt, "app");
  for (const char* path : {"/gzip", "/br"}) {
    HttpResponseStream res = fetch(client, get(server.origin() + path));
    EXPECT_EQ(run(read_all(*res.body)), text) << path;
    EXPECT_EQ(header(res.headers, "Content-Encoding"), std::nullopt) << path;
    EXPECT_EQ(header(res.headers, "Content-Length"), std::nullopt) << path;
  }
  // A small coded body that stands for far more (32 MiB of zeros) is decoded a bounded step at
  // a time as it is read, never in one piece.
  for (const char* path : {"/gzip-bomb", "/br-bomb"}) {
    HttpResponseStream res = fetch(client, get(server.origin() + path));
    size_t total = 0, largest = 0;
    bool zeros = true;
    run([&]() -> runtime::Future<void> {
      while (std::optional<std::string> chunk = co_await res.body->next()) {
        total += chunk->size();
        largest = std::max(largest, chunk->size());
        zeros = zeros && chunk->find_first_not_of('\0') == std::string::npos;
      }
    }());
    EXPECT_EQ(total, size_t{32} << 20) << path;
    EXPECT_LE(largest, size_t{64} << 10) << path;
    EXPECT_TRUE(zeros) << path;
  }
  // Other codings pass as received; the request's own Accept-Encoding is sent unchanged.
  HttpRequestStream own = get(server.origin() + "/deflate");
  own.headers.emplace_back("Accept-Encoding", "deflate");
  HttpResponseStream res = fetch(client, std::move(own));
  EXPECT_EQ(run(read_all(*res.body)), "as sent");
  EXPECT_EQ(header(res.headers, "Content-Encoding"), "deflate");
  EXPECT_EQ(server.seen().back().header("Accept-Encoding"), "deflate");
  // A body that is not what its coding says fails while it is read.
  HttpResponseStream bad = fetch(client, get(server.origin() + "/bad"));
  EXPECT_NE(caught([&] { (void)run(read_all(*bad.body)); }).find("error decoding response body"),
            std::string::npos);
}

TEST(FetchClient, GoesThroughTheEgressProxy) {
  Server proxy([](const Request& req, tcp::socket& s) {
    if (req.method() == testing::bhttp::verb::connect) {
      testing::write_response(s, 407, {{"Proxy-Authenticate", "Basic"}}, "");
    } else {
      testing::write_response(s, 200, {}, "from the proxy");
    }
  });
  ProxiedFetchClient client(proxy.origin(), "app");
  // Plain HTTP: the proxy gets the absolute URL, the instance name and the request's headers.
  HttpRequestStream req = get("http://destination.invalid/path?q=1");
  req.headers.emplace_back("X-Request", "mine");
  HttpResponseStream res = fetch(client, std::move(req));
  EXPECT_EQ(run(read_all(*res.body)), "from the proxy");
  Seen seen = proxy.seen().at(0);
  EXPECT_EQ(seen.target, "http://destination.invalid/path?q=1");
  EXPECT_EQ(seen.header("Proxy-Authorization"), "app");
  EXPECT_EQ(seen.header("X-Request"), "mine");

  // HTTPS: a CONNECT that carries the instance name but not the request's own headers; its
  // refusal names the URL as the caller gave it.
  HttpRequestStream tls = get("https://destination.invalid/secret");
  tls.headers.emplace_back("Authorization", "Bearer not-for-the-proxy");
  EXPECT_EQ(caught([&] { (void)fetch(client, std::move(tls)); }),
            "Request to https://destination.invalid/secret forbidden");
  seen = proxy.seen().at(1);
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, "destination.invalid:443");
  EXPECT_EQ(seen.header("Proxy-Authorization"), "app");
  EXPECT_FALSE(seen.has("Authorization"));
}

TEST(FetchClient, Errors) {
  Server server(answer);
  ProxiedFetchClient client(std::nullopt, "app");
  // A 407 from the destination itself, without any proxy.
  EXPECT_EQ(caught([&] { (void)fetch(client, get(server.origin() + "/denied")); }),
            "Request to " + server.origin() + "/denied forbidden");

  // A port nobody listens on.
  uint16_t closed;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  struct Case {
    std::string url, method;
    HttpHeaders headers;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"not a url", "GET", {}, "builder error"},
      {"http://", "GET", {}, "builder error"},
      {"file:///etc/hostname", "GET", {}, "URL scheme is not allowed"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "GET", {}, "error sending request"},
      {server.origin(), "GET /x", {}, "invalid HTTP method"},
      {server.origin(), "GET", {{"X-Bad", "a\r\nInjected: 1"}}, "invalid HTTP header"},
  };
  for (const Case& c : cases) {
    HttpRequestStream req = get(c.url);
    req.method = c.method;
    req.headers = c.headers;
    const std::string message = caught([&] { (void)fetch(client, std::move(req)); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.url << ": " << message;
  }
  for (const Seen& s : server.seen()) EXPECT_FALSE(s.has("Injected"));
}

TEST(FetchClient, ConcurrentFirstRequestsShareOneClient) {
  Server server(answer);
  auto client = std::make_shared<ProxiedFetchClient>(std::nullopt, "app");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      HttpResponseStream r = fetch(*client, get(server.origin() + "/hello"));
      if (run(read_all(*r.body)) == "body of GET") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace fetch_client_test
}  // namespace
}  // namespace quorva::common::http
