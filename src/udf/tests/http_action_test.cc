// HTTP actions: the order rules and digests of the response streamer (copies included), the
// ready-made responses, the failure route of a request and the outcome record.
#include "udf/http_action.h"

#include <gtest/gtest.h>

namespace quorva::udf {
namespace {
namespace http_action_test {

namespace http = boost::beast::http;
using common::functions::RoutableMethod;

HttpActionResponseHead head(uint16_t status = 200) { return {status, {{"x-app", "1"}}}; }
packed_value::ByteBuffer chunk(std::string text) {
  return packed_value::ByteBuffer(std::move(text));
}

std::vector<HttpActionResponsePart> drain(HttpResponseReceiver& rx) {
  std::vector<HttpActionResponsePart> parts;
  while (auto p = rx.try_recv()) parts.push_back(std::move(*p));
  return parts;
}

std::string send_error(HttpActionResponseStreamer& s, HttpActionResponsePart part) {
  try {
    s.send_part(std::move(part));
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(HttpActionResponseStreamer, OrderRules) {
  auto [tx, rx] = http_response_channel();
  HttpActionResponseStreamer s(std::move(tx));
  EXPECT_EQ(send_error(s, chunk("early")), "Sending response body before response head");
  EXPECT_EQ(s.total_body_size(), 0u);
  // The refused chunk leaves the stream usable.
  EXPECT_EQ(s.send_part(head(201)), std::nullopt);
  EXPECT_EQ(s.send_part(chunk("hello")), std::nullopt);
  EXPECT_EQ(send_error(s, head(500)), "Sending HTTP response head after other response parts");
  EXPECT_EQ(s.send_part(chunk(" world")), std::nullopt);
  EXPECT_EQ(s.head(), head(201));

  std::vector<HttpActionResponsePart> parts = drain(rx);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], HttpActionResponsePart(head(201)));
  EXPECT_EQ(parts[1], HttpActionResponsePart(chunk("hello")));
  EXPECT_EQ(parts[2], HttpActionResponsePart(chunk(" world")));
  EXPECT_EQ(s.total_body_size(), 11u);
  EXPECT_EQ(std::move(s).complete(), value::Sha256::hash(std::string_view("hello world")));
  // The last sending end is gone: the consumer sees the end of the stream.
  EXPECT_TRUE(rx.is_finished());
}

TEST(HttpActionResponseStreamer, CopiesShareTheHeadButNotTheCount) {
  auto [tx, rx] = http_response_channel();
  HttpActionResponseStreamer facade(std::move(tx));
  HttpActionResponseStreamer run = facade;
  ASSERT_EQ(run.send_part(head()), std::nullopt);
  ASSERT_EQ(run.send_part(chunk("body")), std::nullopt);
  // The facade's error response after the run streamed: its head is refused, nothing reaches the
  // consumer.
  EXPECT_EQ(send_error(facade, head(500)), "Sending HTTP response head after other response parts");
  EXPECT_EQ(facade.head(), head());
  // Byte counts and digests are each copy's own.
  ASSERT_EQ(facade.send_part(chunk("!")), std::nullopt);
  EXPECT_EQ(run.total_body_size(), 4u);
  EXPECT_EQ(facade.total_body_size(), 1u);
  EXPECT_EQ(std::move(run).complete(), value::Sha256::hash(std::string_view("body")));
  EXPECT_FALSE(rx.is_finished());  // the facade's end is still open
  EXPECT_EQ(std::move(facade).complete(), value::Sha256::hash(std::string_view("!")));

  std::vector<HttpActionResponsePart> parts = drain(rx);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].is_head());
  EXPECT_FALSE(parts[1].is_head());
  EXPECT_FALSE(parts[2].is_head());
  EXPECT_TRUE(rx.is_finished());
}

TEST(HttpActionResponseStreamer, EmptyBodyAndGoneReceiver) {
  {
    auto [tx, rx] = http_response_channel();
    HttpActionResponseStreamer s(std::move(tx));
    s.send_part(head());
    EXPECT_EQ(std::move(s).complete().as_hex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  auto [tx, rx] = http_response_channel();
  HttpActionResponseStreamer s(std::move(tx));
  ASSERT_EQ(s.send_part(head()), std::nullopt);
  rx.close();
  // Not an error: the part comes back, and its bytes are already counted.
  std::optional<HttpActionResponsePart> back = s.send_part(chunk("lost"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, HttpActionResponsePart(chunk("lost")));
  EXPECT_EQ(s.total_body_size(), 4u);
  EXPECT_EQ(std::move(s).complete(), value::Sha256::hash(std::string_view("lost")));
}

TEST(HttpActionResponsePart, ReadyMadeResponses) {
  std::vector<HttpActionResponsePart> text = HttpActionResponsePart::from_text(404, "No route");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], HttpActionResponsePart(HttpActionResponseHead{
                         404, {{"content-type", "text/plain; charset=utf-8"}}}));
  EXPECT_EQ(text[1], HttpActionResponsePart(chunk("No route")));

  std::vector<HttpActionResponsePart> js =
      HttpActionResponsePart::from_json(400, json::parse(R"({"code": "Bad", "n": [1, 2]})"));
  ASSERT_EQ(js.size(), 2u);
  EXPECT_EQ(js[0].head()->status, 400);
  EXPECT_EQ(js[0].head()->headers, (HttpHeaders{{"content-type", "application/json"}}));
  EXPECT_EQ(*js[1].body_chunk(), chunk(R"({"code":"Bad","n":[1,2]})"));

  // Both go through a streamer in order.
  auto [tx, rx] = http_response_channel();
  HttpActionResponseStreamer s(std::move(tx));
  for (auto& p : text) EXPECT_EQ(s.send_part(p), std::nullopt);
  EXPECT_EQ(s.total_body_size(), 8u);
}

HttpActionRequestHead request(http::verb method, std::string_view url) {
  return HttpActionRequestHead{{{"host", "localhost"}}, *url::Url::parse(url), method};
}

TEST(HttpActionRequestHead, RouteForFailure) {
  struct Case {
    http::verb method;
    RoutableMethod expected;
  };
  const Case cases[] = {{http::verb::patch, RoutableMethod::Patch},
                        {http::verb::head, RoutableMethod::Get},
                        {http::verb::post, RoutableMethod::Post},
                        {http::verb::propfind, RoutableMethod::Get},
                        {http::verb::unknown, RoutableMethod::Get}};
  for (const Case& c : cases) {
    common::functions::HttpActionRoute r =
        request(c.method, "http://127.0.0.1:3211/app/hook?x=1#f").route_for_failure();
    EXPECT_EQ(r.method(), c.expected) << http::to_string(c.method);
    EXPECT_EQ(r.path(), "/app/hook");
    EXPECT_FALSE(r.matched());
  }
}

TEST(HttpActionOutcome, Make) {
  HttpActionOutcome failed = HttpActionOutcome::make(
      std::nullopt, request(http::verb::patch, "http://127.0.0.1/app/x"),
      common::identity::InertIdentity::Unknown{}, runtime::UnixTimestamp::from_secs(3),
      errors::JsError("no route"), std::nullopt, std::nullopt, sync_types::Duration());
  EXPECT_EQ(failed.route.to_string(), "PATCH /app/x");
  EXPECT_FALSE(failed.route.matched());
  EXPECT_TRUE(failed.syscall_trace.calls().empty());
  EXPECT_TRUE(failed.is_error());
  // The default user heap limit, 64 MiB.
  EXPECT_EQ(failed.memory_in_mb, 64u);

  SyscallTrace trace;
  trace.log_async_syscall("1.0/actions/query", sync_types::Duration(), false);
  HttpActionOutcome ran = HttpActionOutcome::make(
      common::functions::HttpActionRoute(RoutableMethod::Post, "/app/*"),
      request(http::verb::post, "http://127.0.0.1/app/x"),
      common::identity::InertIdentity::Unknown{}, runtime::UnixTimestamp::from_secs(3),
      HttpActionStreamed{}, trace, semver::Version::parse("1.4.0"),
      sync_types::Duration::from_chrono(std::chrono::milliseconds(12)));
  EXPECT_EQ(ran.route.to_string(), "POST /app/*");
  EXPECT_TRUE(ran.route.matched());
  EXPECT_EQ(ran.syscall_trace, trace);
  EXPECT_FALSE(ran.is_error());
  // Copies are deep.
  HttpActionOutcome copy = ran;
  copy.request_head.headers.clear();
  EXPECT_EQ(ran.request_head.headers.size(), 1u);
}

}  // namespace http_action_test
}  // namespace
}  // namespace quorva::udf
