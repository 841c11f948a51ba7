// The Sentry sink: the event made of an exception in both layouts with its tags, user, deployment
// and SDK; batches and metrics through a recording transport; and the envelopes on the wire
// through the client's own transport against a loopback receiver named by the DSN.
#include "log_streaming/sinks/sentry.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"
#include "log_streaming/log_manager.h"
#include "log_streaming/tests/receiver.h"
#include "log_streaming/tests/test_events.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {
namespace sentry_sink_test {

namespace ls = events::log_streaming;
using model::log_sinks::ExceptionFormatVersion;
using model::log_sinks::SentryConfig;

errors::FrameData frame(std::string function, std::string file, uint32_t line) {
  errors::FrameData f;
  f.function_name = std::move(function);
  f.file_name = std::move(file);
  f.line_number = line;
  f.column_number = 3;
  return f;
}

LogEvent exception_event(std::function<void(ls::Exception&)> change = nullptr) {
  ls::Exception e{.source = testing::source(), .message = "Uncaught Error: boom"};
  if (change) change(e);
  return LogEvent{runtime::UnixTimestamp::from_parts(1700000000, 500000000), e};
}

SentryConfig config(ExceptionFormatVersion version = ExceptionFormatVersion::V2,
                    std::string dsn = "https://key@sentry.example/1") {
  return SentryConfig{.dsn = sentry::Dsn::parse(dsn),
                      .tags = std::map<std::string, std::string>{{"func", "mine"}, {"team", "core"}},
                      .version = version};
}

const LoggingDeploymentMetadata kDeployment{.deployment_name = "app",
                                            .deployment_type = common::types::DeploymentType::Prod};

constexpr std::string_view kTags =
    R"("tags":{"func":"app.js:run","func_runtime":"default","func_type":"mutation",)"
    R"("request_id":"0123456789abcdef","team":"core"})";

TEST(SentryEventTest, EventsInBothLayouts) {
  const auto three_frames = [](ls::Exception& e) {
    e.frames = std::vector<errors::FrameData>{frame("inner", "app.js", 1), frame("mid", "app.js", 2),
                                              frame("outer", "node_modules/x.js", 3)};
  };
  const std::string head =
      R"({"event_id":"00000000000040008000000000000001","level":"error","platform":"node",)"
      R"("timestamp":1700000000.5,"exception":{"values":[)";
  const std::string tail =
      std::string("]},") + std::string(kTags) +
      R"(,"server_name":"app","environment":"prod","sdk":{"name":"quorva","version":"unknown"}})";
  struct Case {
    const char* name;
    ExceptionFormatVersion version;
    std::function<void(ls::Exception&)> change;
    std::string exception;
  };
  const std::string frame_texts = frame("inner", "app.js", 1).to_string() + "\n" +
                                  frame("mid", "app.js", 2).to_string() + "\n" +
                                  frame("outer", "node_modules/x.js", 3).to_string();
  const Case cases[] = {
      {"version 2 without frames", ExceptionFormatVersion::V2, nullptr,
       R"({"type":"Error","value":"Uncaught Error: boom"})"},
      // The outermost call first; a frame from a package is not the application's own.
      {"version 2 with frames", ExceptionFormatVersion::V2, three_frames,
       R"({"type":"Error","value":"Uncaught Error: boom","stacktrace":{"frames":[)"
       R"({"function":"outer","filename":"node_modules/x.js","lineno":3,"colno":3,"in_app":false},)"
       R"({"function":"mid","filename":"app.js","lineno":2,"colno":3,"in_app":true},)"
       R"({"function":"inner","filename":"app.js","lineno":1,"colno":3,"in_app":true}]}})"},
      {"version 1 without frames", ExceptionFormatVersion::V1, nullptr,
       R"({"type":"Uncaught Error: boom"})"},
      {"version 1 with frames", ExceptionFormatVersion::V1, three_frames,
       R"({"type":"Uncaught Error: boom","value":)" + json::to_string(json::Value(frame_texts)) +
           "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sentry_event_json(exception_event(c.change), config(c.version), kDeployment,
                                "00000000000040008000000000000001"),
              head + c.exception + tail)
        << c.name;
  }
}

TEST(SentryEventTest, TagsUserDeploymentAndSdkByCase) {
  struct Case {
    const char* name;
    std::function<void(ls::Exception&)> change;
    LoggingDeploymentMetadata deployment;
    std::string dsn;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string dsn = "https://key@sentry.example/1";
  const Case cases[] = {
      {"root, cache unknown, no user", nullptr, kDeployment, dsn, {},
       {"func_component", "\"cached\"", "\"user\""}},
      {"inside a component, cached",
       [](ls::Exception& e) {
         e.source.component_path = common::components::ComponentPath(
             {common::components::ComponentName::from_str("waitlist")});
         e.source.cached = true;
       },
       kDeployment, dsn, {R"("cached":"true")", R"("func_component":"waitlist")"}, {}},
      {"user and IPv4 address",
       [](ls::Exception& e) {
         e.user_identifier = sync_types::UserIdentifier("issuer|subject");
         e.source.context.request_metadata.ip = common::execution_context::ClientIp("10.1.2.3");
       },
       kDeployment, dsn, {R"("user":{"id":"issuer|subject","ip_address":"10.1.2.3"})"}, {}},
      {"IPv6 address",
       [](ls::Exception& e) {
         e.source.context.request_metadata.ip = common::execution_context::ClientIp("2001:db8::1");
       },
       kDeployment, dsn, {R"("user":{"ip_address":"2001:db8::1"})"}, {}},
      {"an address that is a word",
       [](ls::Exception& e) {
         e.source.context.request_metadata.ip = common::execution_context::ClientIp("localhost");
       },
       kDeployment, dsn, {}, {"\"user\"", "localhost"}},
      {"no deployment type", nullptr, LoggingDeploymentMetadata{.deployment_name = "app"}, dsn, {},
       {"\"environment\""}},
      {"a server library version",
       [](ls::Exception& e) { e.udf_server_version = semver::Version::parse("1.2.3-beta.1"); },
       kDeployment, dsn, {R"("sdk":{"name":"quorva","version":"1.2.3-beta.1"})"}, {}},
      // Application error data in the values' JSON form, 64-bit integers tagged.
      {"custom data",
       [](ls::Exception& e) {
         value::FieldMap data;
         data.insert_or_assign(value::FieldName::from_str("code"), value::QuorvaValue::int64(7));
         data.insert_or_assign(value::FieldName::from_str("why"), value::QuorvaValue::string("full"));
         e.custom_data = value::QuorvaValue::object(std::move(data));
       },
       kDeployment, dsn,
       {R"("contexts":{"QuorvaError":{"data":{"code":{"$integer":"BwAAAAAAAAA="},"why":"full"}}})"},
       {}},
      {"no custom data", nullptr, kDeployment, dsn, {}, {"\"contexts\""}},
      {"Datadog's intake", nullptr, kDeployment, "https://key@sentry-intake.datadoghq.com/1", {},
       {"\"sdk\""}},
  };
  for (const Case& c : cases) {
    const std::string got =
        sentry_event_json(exception_event(c.change), config(ExceptionFormatVersion::V2, c.dsn),
                          c.deployment, "00000000000040008000000000000001");
    // The function tags replace the settings' tag of the same name and keep the others.
    EXPECT_NE(got.find(R"("func":"app.js:run")"), std::string::npos) << c.name;
    EXPECT_NE(got.find(R"("team":"core")"), std::string::npos) << c.name;
    for (const std::string& p : c.present) {
      EXPECT_NE(got.find(p), std::string::npos) << c.name << ": " << p << " in " << got;
    }
    for (const std::string& a : c.absent) {
      EXPECT_EQ(got.find(a), std::string::npos) << c.name << ": " << a << " in " << got;
    }
  }
}

// Keeps what the client hands it.
class RecordingTransport final : public sentry::Transport {
 public:
  void send(sentry::Envelope envelope) override { sent.push_back(std::move(envelope)); }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<sentry::Envelope> sent;
};

TEST(SentrySinkTest, ExceptionsOnlyInBatchesOfAHundred) {
  auto rt = runtime::TestRuntime::make();
  auto transport = std::make_shared<RecordingTransport>();
  sentry::ClientOptions options;
  options.dsn = sentry::Dsn::parse("https://key@sentry.example/1");
  options.transport = transport;
  auto client = std::make_shared<const sentry::Client>(std::move(options));
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
  SentrySink sink(config(), client, std::move(rx), testing::deployment_metadata());

  LogEventBatch input = {testing::event_of(LogTopic::Console),
                         testing::event_of(LogTopic::FunctionExecution)};
  ASSERT_EQ(tx.try_send(input), runtime::TrySendStatus::Sent);
  LogEventBatch exceptions;
  for (int i = 0; i < 250; ++i) exceptions.push_back(testing::event_of(LogTopic::Exception));
  ASSERT_EQ(tx.try_send(exceptions), runtime::TrySendStatus::Sent);
  tx.close();
  log::CapturedLogs logs;
  rt->block_on(sink.go());
  ASSERT_EQ(transport->sent.size(), 250u);
  // One event an envelope: its header, the item header and the event, each on its own line.
  const std::string& body = transport->sent[0].body;
  EXPECT_TRUE(body.starts_with(R"({"event_id":")" + transport->sent[0].event_id.simple() +
                               R"(","dsn":"https://key@sentry.example/1"})" + "\n" +
                               R"({"type":"event","length":)"))
      << body;
  EXPECT_NE(body.find(R"("platform":"node")"), std::string::npos);
  EXPECT_NE(transport->sent[0].event_id, transport->sent[1].event_id);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Stopping SentrySink. Sender was closed."));
}

TEST(SentrySinkWireTest, StartsWithTheClientCheckAndDeliversThroughTheDsn) {
  testing::Receiver receiver;
  const std::string dsn =
      "http://public:secret@" + receiver.origin().substr(std::string("http://").size()) + "/7";
  log::CapturedLogs logs;
  std::optional<LogSinkClient> client;
  // Named locals only: g++ 12 mis-copies a temporary argument of a co_await'ed call.
  std::shared_ptr<runtime::ProdRuntime> rt = testing::prod();
  SentryConfig settings = config(ExceptionFormatVersion::V2, dsn);
  std::shared_ptr<SharedDeploymentMetadata> metadata = testing::deployment_metadata();
  testing::prod()->block_on("test_sentry", [&]() -> runtime::Future<void> {
    client.emplace(co_await SentrySink::start(rt, settings, metadata, /*verify=*/true));
  }());
  EXPECT_TRUE(logs.contains(log::Level::info, "SentrySink verified!"));
  ASSERT_EQ(receiver.seen().size(), 1u);
  EXPECT_EQ(receiver.seen()[0].target, "/api/7/envelope/");
  EXPECT_EQ(receiver.seen()[0].body, "");
  EXPECT_NE(receiver.seen()[0].header("X-Sentry-Auth").find("sentry_key=public"), std::string::npos);

  // A delivery: the envelope names the DSN without its secret key.
  sentry::ClientOptions options;
  options.dsn = sentry::Dsn::parse(dsn);
  auto sentry_client = std::make_shared<const sentry::Client>(std::move(options));
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(8);
  SentrySink sink(config(ExceptionFormatVersion::V2, dsn), sentry_client, std::move(rx),
                  testing::deployment_metadata());
  sink.process_events({std::make_shared<const LogEvent>(exception_event())});
  ASSERT_TRUE(sentry_client->flush(std::chrono::seconds(5)));
  ASSERT_EQ(receiver.seen().size(), 2u);
  const std::string body = receiver.seen()[1].body;
  EXPECT_NE(body.find(R"("value":"Uncaught Error: boom")"), std::string::npos) << body;
  EXPECT_NE(body.find("public@"), std::string::npos) << body;
  EXPECT_EQ(body.find("secret"), std::string::npos) << body;

  // An unreachable destination does not stop a start.
  SentryConfig unreachable = config(ExceptionFormatVersion::V2, "http://k@127.0.0.1:9/7");
  testing::prod()->block_on("test_sentry", [&]() -> runtime::Future<void> {
    co_await SentrySink::start(rt, unreachable, metadata, /*verify=*/true);
  }());
}

TEST(SentrySinkTest, AClientThatCannotSendIsRefused) {
  auto rt = runtime::TestRuntime::make();
  auto disabled = std::make_shared<const sentry::Client>(sentry::ClientOptions{});
  SentryConfig settings = config();
  std::shared_ptr<SharedDeploymentMetadata> metadata = testing::deployment_metadata();
  try {
    rt->block_on(SentrySink::start(rt, settings, metadata, false, disabled));
    FAIL() << "started";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "Condition failed: `sentry_client.is_enabled()`");
  }
}

}  // namespace sentry_sink_test
}  // namespace
}  // namespace quorva::log_streaming
