#include "application/function_log/function_execution.h"

#include <gtest/gtest.h>

#include "application/function_log/tests/records_fixture.h"

namespace quorva::application::function_log {
namespace {
namespace function_execution_test {

namespace ls = events::log_streaming;
using common::functions::RoutableMethod;
using testing::execution;
using testing::line;
using testing::path;
using Topic = ls::LogTopic;

std::vector<Topic> topics(const std::vector<LogEvent>& events) {
  std::vector<Topic> out;
  for (const auto& e : events) out.push_back(e.topic());
  return out;
}

const FunctionEventSource& source_of(const LogEvent& e) {
  if (const auto* c = std::get_if<ls::Console>(&e.payload)) return c->source;
  if (const auto* f = std::get_if<ls::FunctionExecution>(&e.payload)) return f->source;
  return std::get<ls::Exception>(e.payload).source;
}

TEST(FunctionExecutionRecord, RecordEventsByOutcome) {
  auto rt = runtime::TestRuntime::make();
  const HttpActionRoute route(RoutableMethod::Get, "/api/hello");
  struct Case {
    const char* name;
    UdfParams params;
    UdfType udf_type;
    std::vector<Topic> expected;
  };
  const std::vector<Case> cases = {
      {"query ok",
       UdfParams::Function{path("messages.js:list")},
       UdfType::Query,
       {Topic::FunctionExecution}},
      {"mutation threw",
       UdfParams::Function{path("messages.js:send"), errors::JsError("boom")},
       UdfType::Mutation,
       {Topic::FunctionExecution, Topic::Exception}},
      {"http 500 without throwing",
       UdfParams::Http{route, HttpActionStatusCode{500}},
       UdfType::HttpAction,
       {Topic::FunctionExecution}},
      {"http threw",
       UdfParams::Http{route, errors::JsError("bad")},
       UdfType::HttpAction,
       {Topic::FunctionExecution, Topic::Exception}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = execution(*rt, c.params, c.udf_type);
    auto events = e.udf_execution_record_log_events();
    ASSERT_EQ(topics(events), c.expected);
    for (const auto& ev : events) {
      EXPECT_EQ(ev.timestamp, e.unix_timestamp);
      EXPECT_EQ(source_of(ev), source_of(events[0]));
    }
    const auto& fe = std::get<ls::FunctionExecution>(events[0].payload);
    EXPECT_EQ(fe.error.has_value(), c.expected.size() == 2);
  }
}

TEST(FunctionExecutionRecord, SourcesOfFunctionsAndRoutes) {
  auto rt = runtime::TestRuntime::make();
  struct Case {
    UdfParams params;
    UdfType udf_type;
    bool cached;
    std::string path;
    std::string component;
    std::optional<bool> source_cached;
  };
  const std::vector<Case> cases = {
      {UdfParams::Function{path("messages.js:list")}, UdfType::Query, true, "messages:list", "",
       true},
      {UdfParams::Function{path("messages.js:list", "a/b")}, UdfType::Query, false, "messages:list",
       "a/b", false},
      {UdfParams::Function{path("messages.js:send")}, UdfType::Mutation, true, "messages:send", "",
       std::nullopt},
      {UdfParams::Function{path("jobs.js")}, UdfType::Action, false, "jobs", "", std::nullopt},
      {UdfParams::Http{HttpActionRoute(RoutableMethod::Get, "/api/hello"),
                       HttpActionStatusCode{200}},
       UdfType::HttpAction, false, "GET /api/hello", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = execution(*rt, c.params, c.udf_type);
    e.cached_result = c.cached;
    auto s = e.event_source(nullptr);
    EXPECT_EQ(s.udf_path, c.path);
    EXPECT_EQ(s.component_path.to_string(), c.component);
    EXPECT_EQ(s.cached, c.source_cached);
    EXPECT_EQ(e.params.identifier_str(), c.path);
  }
}

TEST(FunctionExecutionRecord, ConsoleEventsWalkNestedCalls) {
  auto rt = runtime::TestRuntime::make();
  auto e = execution(*rt, UdfParams::Function{path("messages.js:list")}, UdfType::Query);
  EXPECT_TRUE(e.console_log_events().empty());

  LogLines inner;
  inner.push(line("inner", 5));
  LogLines deeper;
  deeper.push(line("deepest", 6));
  inner.push(events::log_lines::SubFunctionLogLines{path("util.js:f", "c"), std::move(deeper)});
  e.log_lines.push(line("outer", 4));
  e.log_lines.push(events::log_lines::SubFunctionLogLines{path("messages.js:list", "a"), inner});
  e.log_lines.push(events::log_lines::SubFunctionLogLines{path("empty.js:g"), LogLines()});

  auto events = e.console_log_events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& ev : events) {
    EXPECT_EQ(ev.timestamp, e.unix_timestamp);  // the record's time, not the line's
    const auto& s = std::get<ls::Console>(ev.payload).source;
    sources.emplace_back(s.udf_path, s.component_path.to_string());
  }
  EXPECT_EQ(sources, (std::vector<std::pair<std::string, std::string>>{
                         {"messages:list", ""}, {"messages.js:list", "a"}, {"util.js:f", "c"}}));
  EXPECT_EQ(std::get<ls::Console>(events[1].payload).log_line.joined_messages(), "inner");

  // A progress record's events carry each line's own time.
  FunctionExecutionProgress progress{e.event_source(nullptr), e.log_lines,
                                     runtime::UnixTimestamp::from_secs(2000)};
  std::vector<uint64_t> times;
  std::vector<std::string> paths;
  for (const auto& ev : progress.console_log_events()) {
    times.push_back(ev.timestamp.seconds());
    paths.push_back(std::get<ls::Console>(ev.payload).source.udf_path);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(paths, (std::vector<std::string>{"messages:list", "messages.js:list", "util.js:f"}));
}

TEST(FunctionExecutionRecord, RunReasonSchedulerInfoAndUser) {
  auto rt = runtime::TestRuntime::make();
  using Caller = FunctionCaller;
  using R = ls::FunctionRunReason;
  const common::version::ClientVersion version = common::version::ClientVersion::unknown();
  const value::DeveloperDocumentId job(value::TableNumber::try_from(10001),
                                       value::InternalId(std::array<uint8_t, 16>{1, 2, 3}));
  struct Case {
    Caller caller;
    uint8_t reason;
    R expected;
  };
  const std::vector<Case> cases = {
      {Caller::SyncWorker{version}, kQueryRunReasonFirstRun, R::InitialSubscription},
      {Caller::SyncWorker{version}, kQueryRunReasonDataChange, R::DataChange},
      {Caller::SyncWorker{version}, kQueryRunReasonIdentityChange, R::IdentityChange},
      {Caller::SyncWorker{version}, kQueryRunReasonNone, R::WebSocket},
      {Caller::HttpApi{version}, kQueryRunReasonNone, R::HttpApi},
      {Caller::HttpApi{version}, kQueryRunReasonDataChange, R::DataChange},
      {Caller::Tester{version}, kQueryRunReasonIdentityChange, R::IdentityChange},
      {Caller::Tester{version}, kQueryRunReasonFirstRun, R::Tester},
      {Caller::HttpEndpoint{}, kQueryRunReasonNone, R::HttpEndpoint},
      {Caller::Cron{}, kQueryRunReasonNone, R::Cron},
      {Caller::Scheduler{{common::components::ComponentId::root(), job}}, kQueryRunReasonNone,
       R::Scheduler},
      {Caller::Action{std::nullopt, std::nullopt}, kQueryRunReasonNone, R::Action},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.to_string());
    auto e = execution(*rt, UdfParams::Function{path("m.js:f")}, UdfType::Mutation);
    e.caller = c.caller;
    e.query_run_reason = c.reason;
    auto fe = std::get<ls::FunctionExecution>(e.udf_execution_record_log_events()[0].payload);
    EXPECT_EQ(fe.run_reason, c.expected);
    const bool scheduled = c.caller.kind() == Caller::Kind::Scheduler;
    ASSERT_EQ(fe.scheduler_info.has_value(), scheduled);
    if (scheduled) {
      EXPECT_EQ(fe.scheduler_info->job_id, job.encode());
    }
  }

  using I = common::identity::InertIdentity;
  struct IdentityCase {
    I identity;
    std::optional<std::string> user;
  };
  const std::vector<IdentityCase> identities = {
      {I::User{"issuer|alice"}, "issuer|alice"},
      {I::InstanceAdmin{"quorva"}, std::nullopt},
      {I::System{}, std::nullopt},
  };
  for (const auto& c : identities) {
    auto e =
        execution(*rt, UdfParams::Function{path("m.js:f"), errors::JsError("x")}, UdfType::Query);
    e.identity = c.identity;
    auto ex = std::get<ls::Exception>(e.udf_execution_record_log_events()[1].payload);
    ASSERT_EQ(ex.user_identifier.has_value(), c.user.has_value());
    if (c.user) {
      EXPECT_EQ(ex.user_identifier->as_str(), *c.user);
    }
  }

  // The data of a thrown application error and the caller's address reach the exception event.
  errors::JsError thrown("x");
  thrown.custom_data = value::QuorvaValue::string("why");
  auto e = execution(*rt, UdfParams::Function{path("m.js:f"), thrown}, UdfType::Query);
  e.context.request_metadata.ip = common::execution_context::ClientIp("10.1.2.3");
  auto ex = std::get<ls::Exception>(e.udf_execution_record_log_events()[1].payload);
  ASSERT_TRUE(ex.custom_data.has_value());
  EXPECT_EQ(*ex.custom_data, value::QuorvaValue::string("why"));
  ASSERT_TRUE(ex.source.context.request_metadata.ip.has_value());
  EXPECT_EQ(ex.source.context.request_metadata.ip->as_str(), "10.1.2.3");
  auto plain = execution(*rt, UdfParams::Function{path("m.js:f"), errors::JsError("x")},
                         UdfType::Query);
  EXPECT_FALSE(std::get<ls::Exception>(plain.udf_execution_record_log_events()[1].payload)
                   .custom_data.has_value());
}

TEST(FunctionExecutionRecord, StatusCodeJsonAndHeapSize) {
  EXPECT_EQ(json::to_string(HttpActionStatusCode{404}.to_json()), R"({"status":"404"})");

  auto rt = runtime::TestRuntime::make();
  auto ok = execution(*rt, UdfParams::Function{path("m.js:f")}, UdfType::Query);
  auto failed =
      execution(*rt, UdfParams::Function{path("m.js:f"), errors::JsError(std::string(1000, 'x'))},
                UdfType::Query);
  EXPECT_GE(failed.heap_size(), ok.heap_size() + 1000);
  ok.log_lines.push(line("hello", 1));
  EXPECT_GT(heap_size(FunctionExecutionPart(ok)), failed.heap_size() - 1000);
}

}  // namespace function_execution_test
}  // namespace
}  // namespace quorva::application::function_log
