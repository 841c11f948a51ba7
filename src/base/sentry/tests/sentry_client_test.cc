#include <gtest/gtest.h>

#include <thread>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/sentry/backtrace.h"
#include "base/sentry/client.h"
#include "base/sentry/dsn.h"
#include "base/sentry/protocol.h"
#include "base/sentry/tests/loopback_receiver.h"

namespace quorva::sentry {
namespace {
namespace sentry_client_test {

using testing::LoopbackReceiver;

TEST(Dsn, ParsesEndpointAndAuth) {
  struct Case {
    std::string dsn;
    std::string url;
    std::string auth;
  };
  std::vector<Case> cases = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc"},
      {"http://pub:sec@127.0.0.1:9000/sub/path/7", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec"},
      {"http://k@[::1]:8080/3/", "http://[::1]:8080/api/3/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    Dsn dsn = Dsn::parse(c.dsn);
    EXPECT_EQ(dsn.envelope_url(), c.url);
    EXPECT_EQ(dsn.auth_header("c/1"), c.auth);
  }
  // The secret never travels in the envelope header's DSN.
  EXPECT_EQ(Dsn::parse("http://pub:sec@127.0.0.1:9000/sub/7").to_string(),
            "http://pub@127.0.0.1:9000/sub/7");
}

TEST(Dsn, RejectsMalformedTexts) {
  for (std::string text :
       {"", "not a url", "ftp://k@host/1", "https://host/1", "https://k@host", "https://k@host/",
        "https://k@/1", "https://k@host/1?x=1", "https://k@host:0/1"}) {
    SCOPED_TRACE(text);
    try {
      Dsn::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display().rfind("Invalid DSN: ", 0), 0u) << e.display();
    }
  }
}

TEST(Uuid, Version4SimpleForm) {
  Uuid id = Uuid::v4(0xffffffffffffffffull, 0);
  EXPECT_EQ(id.simple(), "ffffffffffff4fff8000000000000000");
  EXPECT_EQ(id.hyphenated(), "ffffffff-ffff-4fff-8000-000000000000");
  EXPECT_FALSE(id.is_nil());
  EXPECT_TRUE(Uuid{}.is_nil());
}

TEST(Stacktrace, ParsesTextOldestCallFirst) {
  auto trace = parse_stacktrace(
      "   0: inner()\n"
      "             at src/a.cc:12:5\n"
      "   1: outer\n"
      "             at C:/weird:name.cc:7\n"
      "   2: main\n"
      "some unrelated line\n");
  ASSERT_TRUE(trace.has_value());
  ASSERT_EQ(trace->frames.size(), 3u);
  EXPECT_EQ(trace->frames[0].function, "main");
  EXPECT_FALSE(trace->frames[0].filename.has_value());
  EXPECT_EQ(trace->frames[1].function, "outer");
  EXPECT_EQ(trace->frames[1].filename, "C:/weird:name.cc");
  EXPECT_EQ(trace->frames[1].lineno, 7u);
  EXPECT_FALSE(trace->frames[1].colno.has_value());
  EXPECT_EQ(trace->frames[2].function, "inner()");
  EXPECT_EQ(trace->frames[2].filename, "src/a.cc");
  EXPECT_EQ(trace->frames[2].lineno, 12u);
  EXPECT_EQ(trace->frames[2].colno, 5u);

  EXPECT_FALSE(parse_stacktrace("").has_value());
  EXPECT_FALSE(parse_stacktrace("no frames here\nat nowhere\n").has_value());
}

TEST(Stacktrace, CapturedBacktraceRoundTripsThroughText) {
  Backtrace trace = Backtrace::capture();
  ASSERT_TRUE(trace.captured());
  auto parsed = parse_stacktrace(trace.to_string());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->frames.size(), trace.frames().size());
  // Most recent call last in protocol order.
  const auto& last = parsed->frames.back();
  const auto& innermost = trace.frames().front();
  if (!innermost.module.empty()) {
    EXPECT_EQ(last.filename, innermost.module);
  }
  EXPECT_TRUE(last.function.has_value());
}

Event sample_event() {
  Event event;
  event.level = Level::warning;
  event.exceptions.push_back({"ErrorMetadata", "root \"cause\"\nline two", std::nullopt});
  event.exceptions.push_back(
      {"Error", "outer \xff bad byte", Stacktrace{{Frame{"f", "a.js", 3, 5, true}}}});
  event.threads.push_back(
      {"recapture_stacktrace",
       Stacktrace{{Frame{"main", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}}});
  event.tags["short_msg"] = "FileNotFound";
  event.tags["shell_user"] = "from-event";
  return event;
}

// Splits an envelope into its three lines and parses each.
std::vector<json::Value> envelope_lines(const std::string& body, std::string* payload_text) {
  std::vector<json::Value> out;
  size_t first = body.find('\n');
  size_t second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos);
  out.push_back(json::parse(body.substr(0, first)));
  out.push_back(json::parse(body.substr(first + 1, second - first - 1)));
  uint64_t length = *out[1].find("length")->as_number().as_u64();
  *payload_text = body.substr(second + 1, length);
  EXPECT_EQ(body.size(), second + 1 + length + 1) << "payload followed by exactly one line feed";
  EXPECT_EQ(body.back(), '\n');
  out.push_back(json::parse(*payload_text));
  return out;
}

TEST(Client, PostsEnvelopeToLoopbackReceiver) {
  LoopbackReceiver receiver;
  ClientOptions options;
  options.dsn =
      Dsn::parse("http://publickey:secretkey@127.0.0.1:" + std::to_string(receiver.port()) + "/42");
  options.server_name = "host-a";
  options.clock = [] { return 1700000000.5; };
  uint64_t counter = 0;
  options.random = [&counter] { return ++counter; };
  auto client = std::make_shared<Client>(options);
  auto hub = std::make_shared<Hub>(client, nullptr);
  hub->scope().set_tag("shell_user", "from-scope");
  hub->scope().set_tag("nomad_dc", "dc1");
  hub->scope().set_user_id("operator-7");

  auto id = hub->capture_event(sample_event());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->simple(), Uuid::v4(1, 2).simple());
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));

  auto requests = receiver.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/42/envelope/");
  EXPECT_EQ(req.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=quorva-native/0.1.0, sentry_key=publickey, "
            "sentry_secret=secretkey");
  EXPECT_EQ(req.headers.at("content-type"), "application/x-sentry-envelope");

  std::string payload_text;
  auto lines = envelope_lines(req.body, &payload_text);
  EXPECT_EQ(lines[0].find("event_id")->as_string(), id->simple());
  EXPECT_EQ(lines[0].find("dsn")->as_string(),
            "http://publickey@127.0.0.1:" + std::to_string(receiver.port()) + "/42");
  EXPECT_EQ(lines[1].find("type")->as_string(), "event");
  EXPECT_EQ(lines[1].find("content_type")->as_string(), "application/json");

  const json::Value& event = lines[2];
  EXPECT_EQ(event.find("event_id")->as_string(), id->simple());
  EXPECT_EQ(event.find("level")->as_string(), "warning");
  EXPECT_EQ(event.find("platform")->as_string(), "native");
  EXPECT_EQ(event.find("server_name")->as_string(), "host-a");
  EXPECT_DOUBLE_EQ(event.find("timestamp")->as_number().as_double(), 1700000000.5);
  const auto& values = event.find("exception")->find("values")->as_array();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].find("type")->as_string(), "ErrorMetadata");
  EXPECT_EQ(values[0].find("value")->as_string(), "root \"cause\"\nline two");
  EXPECT_EQ(values[0].find("stacktrace"), nullptr);
  EXPECT_EQ(values[1].find("value")->as_string(), "outer \xEF\xBF\xBD bad byte");
  const auto& frame = values[1].find("stacktrace")->find("frames")->as_array().at(0);
  EXPECT_EQ(frame.find("function")->as_string(), "f");
  EXPECT_EQ(frame.find("filename")->as_string(), "a.js");
  EXPECT_EQ(*frame.find("lineno")->as_number().as_u64(), 3u);
  EXPECT_EQ(*frame.find("colno")->as_number().as_u64(), 5u);
  EXPECT_TRUE(frame.find("in_app")->as_bool());
  const auto& thread = event.find("threads")->find("values")->as_array().at(0);
  EXPECT_EQ(thread.find("name")->as_string(), "recapture_stacktrace");
  EXPECT_EQ(thread.find("stacktrace")->find("frames")->as_array().size(), 1u);
  // The scope's tags join the event's, which win on a clash.
  const json::Value& tags = *event.find("tags");
  EXPECT_EQ(tags.find("short_msg")->as_string(), "FileNotFound");
  EXPECT_EQ(tags.find("shell_user")->as_string(), "from-event");
  EXPECT_EQ(tags.find("nomad_dc")->as_string(), "dc1");
  // The scope's user, by id only.
  const json::Value& user = *event.find("user");
  EXPECT_EQ(user.as_object().size(), 1u);
  EXPECT_EQ(user.find("id")->as_string(), "operator-7");
}

TEST(Client, WithoutDsnSendsNothing) {
  auto client = std::make_shared<Client>(ClientOptions{});
  EXPECT_FALSE(client->is_enabled());
  EXPECT_FALSE(client->capture_event(sample_event()).has_value());
  Hub no_client(nullptr, nullptr);
  EXPECT_FALSE(no_client.capture_event(sample_event()).has_value());
}

TEST(Client, FailedDeliveryIsLoggedAndDropped) {
  log::CapturedLogs logs;
  {
    LoopbackReceiver receiver(500);
    ClientOptions options;
    options.dsn = Dsn::parse("http://k@127.0.0.1:" + std::to_string(receiver.port()) + "/1");
    Client client(options);
    ASSERT_TRUE(client.capture_event(sample_event()).has_value());
    EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
    EXPECT_EQ(receiver.wait_for(1).size(), 1u);
  }
  EXPECT_TRUE(logs.contains(log::Level::warn, "HTTP status 500"));

  // Nobody listens on the port any more: the transfer fails, the queue still drains.
  logs.clear();
  int dead_port;
  { dead_port = LoopbackReceiver().port(); }
  ClientOptions options;
  options.dsn = Dsn::parse("http://k@127.0.0.1:" + std::to_string(dead_port) + "/1");
  Client client(options);
  ASSERT_TRUE(client.capture_event(sample_event()).has_value());
  EXPECT_TRUE(client.flush(std::chrono::seconds(10)));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Failed to send event"));
}

TEST(Hub, CurrentHubFollowsMainBindingAndGuards) {
  bind_main_hub(nullptr);
  EXPECT_EQ(current_hub(), nullptr);

  auto main = std::make_shared<Hub>(std::make_shared<Client>(ClientOptions{}), nullptr);
  bind_main_hub(main);
  EXPECT_EQ(current_hub(), main);

  auto job = main->fork();
  main->scope().set_tag("later", "x");
  {
    HubGuard guard(job);
    EXPECT_EQ(current_hub(), job);
    // Another thread starts from the main hub until it enters a captured context.
    std::shared_ptr<Hub> seen_before, seen_inside;
    std::shared_ptr<Hub> captured = current_hub();
    std::thread([&] {
      seen_before = current_hub();
      HubGuard inner(captured);
      seen_inside = current_hub();
    }).join();
    EXPECT_EQ(seen_before, main);
    EXPECT_EQ(seen_inside, job);
  }
  EXPECT_EQ(current_hub(), main);
  // A fork shares the client but not later tags.
  EXPECT_EQ(job->client(), main->client());
  EXPECT_EQ(job->scope().tags().count("later"), 0u);
  bind_main_hub(nullptr);
}

}  // namespace sentry_client_test
}  // namespace
}  // namespace quorva::sentry
