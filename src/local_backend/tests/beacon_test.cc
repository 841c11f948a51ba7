// The beacon over a real database: the request body and its key order, the field overrides,
// hourly repeats, back-off after failures (with the attempt time-out), and the libcurl transport
// against a loopback sink.
#include "local_backend/beacon.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/sentry/tests/loopback_receiver.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/system_tables.h"
#include "database/tests/sqlite_database_test.h"
#include "migrations_model/database_globals.h"
#include "runtime/prod.h"

namespace quorva::local_backend {
namespace {
namespace beacon_test {

using namespace std::chrono_literals;
using migrations_model::DatabaseGlobalsModel;
using migrations_model::DatabaseGlobalsTable;

// What a fake beacon service does with each request, in turn (the last repeats).
enum class Answer { ok, server_error, refuse, stall };

struct Sink {
  struct Request {
    runtime::Instant at;
    std::string url;
    std::string body;
  };
  std::vector<Answer> answers{Answer::ok};
  std::vector<Request> requests;
  runtime::Notify arrived;
  std::shared_ptr<runtime::AsyncEvent> never = runtime::AsyncEvent::make();
};

runtime::Future<BeaconResponse> answer(std::shared_ptr<Sink> sink, Answer a) {
  switch (a) {
    case Answer::ok:
      co_return BeaconResponse{200};
    case Answer::server_error:
      co_return BeaconResponse{500};
    case Answer::refuse:
      throw errors::Error("error sending request: Couldn't connect to server");
    case Answer::stall:
      co_await sink->never->wait();
      co_return BeaconResponse{200};
  }
  co_return BeaconResponse{0};
}

// Whether `text` fits `pattern`: 'd' a digit, 'h' a lower-case hexadecimal digit, any other
// character itself.
bool matches(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (pattern[i] == 'd'   ? !digit
        : pattern[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f'))
                            : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

class BeaconTest : public database::testing::SqliteDatabaseTest {
 protected:
  // `_db` created, with its one row unless `with_row` is false.
  void create_globals(bool with_row = true) {
    database::Transaction tx = begin();
    database::bootstrap_model::DefaultSystemTableModels models;
    ASSERT_TRUE(run(database::create_system_table(tx, models, value::TableNamespace::global(),
                                                  DatabaseGlobalsTable::table_name(),
                                                  value::TableNumber::try_from(520))));
    if (with_row) run(DatabaseGlobalsModel(tx).initialize());
    commit(std::move(tx));
  }
  std::string database_id() {
    database::Transaction tx = begin();
    return run(DatabaseGlobalsModel(tx).database_globals()).id().display();
  }

  BeaconOptions options(std::optional<std::string> fields = std::nullopt) {
    BeaconOptions o;
    o.base_url = "http://127.0.0.1:9";
    o.beacon_fields = std::move(fields);
    o.transport = [sink = sink_, rt = rt_](std::string url, std::string body) {
      const size_t n = sink->requests.size();
      sink->requests.push_back({rt->monotonic_now(), std::move(url), std::move(body)});
      sink->arrived.notify();
      return answer(sink, sink->answers[std::min(n, sink->answers.size() - 1)]);
    };
    return o;
  }
  void start(BeaconOptions o) {
    handles_.push_back(rt_->spawn("beacon_worker", start_beacon(rt_, *db_, std::move(o))));
  }
  // Runs (moving the clock as needed) until `n` requests have arrived.
  void wait_for_requests(size_t n) {
    rt_->block_on([](std::shared_ptr<Sink> sink, size_t n) -> runtime::Future<void> {
      while (sink->requests.size() < n) co_await sink->arrived.wait();
    }(sink_, n));
  }
  runtime::Duration gap(size_t i) const {
    return sink_->requests[i].at - sink_->requests[i - 1].at;
  }
  void stop() {
    for (auto& h : handles_) h->shutdown();
    handles_.clear();
    rt_->run_until_idle();
  }
  void TearDown() override {
    stop();
    SqliteDatabaseTest::TearDown();
  }

  log::CapturedLogs logs_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles_;
};

TEST_F(BeaconTest, BodyKeysInOrderAndHourlyRepeats) {
  create_globals();
  start(options());
  wait_for_requests(1);
  const auto& first = sink_->requests[0];
  EXPECT_EQ(first.url, "http://127.0.0.1:9/api/self_host_beacon");
  json::Value body = json::parse(first.body);
  std::vector<std::string> keys;
  for (const auto& m : body.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"database_uuid", "migration_version",
                                            "compiled_revision", "commit_timestamp", "uptime",
                                            "beacon_tag", "beacon_fields"}));
  EXPECT_EQ(body.find("database_uuid")->as_string(), database_id());
  EXPECT_EQ(body.find("migration_version")->as_number().as_i64(), std::optional<int64_t>(129));
  EXPECT_TRUE(matches(body.find("compiled_revision")->as_string(), std::string(40, 'h')));
  EXPECT_TRUE(
      matches(body.find("commit_timestamp")->as_string(), "dddd-dd-ddTdd:dd:dd.dddddddddZ"));
  EXPECT_EQ(body.find("uptime")->as_number().as_u64(), std::optional<uint64_t>(0));
  EXPECT_EQ(body.find("beacon_tag")->as_string(), "self-host");
  EXPECT_TRUE(body.find("beacon_fields")->is_null());
  EXPECT_TRUE(logs_.contains(log::Level::info, "Starting beacon coroutine..."));
  EXPECT_TRUE(logs_.contains(log::Level::info, "Beacon request with json " + first.body +
                                                   " sent successfully to " + first.url));

  wait_for_requests(3);
  EXPECT_EQ(gap(1), runtime::Duration(1h));
  EXPECT_EQ(gap(2), runtime::Duration(1h));
  EXPECT_EQ(json::parse(sink_->requests[2].body).find("uptime")->as_number().as_u64(),
            std::optional<uint64_t>(7200));
}

TEST_F(BeaconTest, BeaconFieldsOverrides) {
  create_globals();
  const std::string real = database_id();
  struct Case {
    std::string text;
    std::string uuid;    // empty: the real id
    std::string fields;  // as compact JSON
  };
  const std::vector<Case> cases = {
      {R"({"override_uuid":"abc","fields":{"k":1}})", "abc", R"({"k":1})"},
      {R"({"fields":[1,2]})", "", "[1,2]"},
      {R"({"override_uuid":null,"other":true})", "", "null"},
      {R"(["abc",null])", "abc", "null"},
      {R"([null,"x"])", "", R"("x")"},
      {R"(["abc"])", "", "null"},
      {R"(["abc",1,2])", "", "null"},
      {R"({"override_uuid":5})", "", "null"},
      {"hello", "", "null"},
      {R"({"fields":1,"fields":2})", "", "null"},
      {"7", "", "null"},
  };
  for (const Case& c : cases) {
    sink_ = std::make_shared<Sink>();
    start(options(c.text));
    wait_for_requests(1);
    stop();
    json::Value body = json::parse(sink_->requests[0].body);
    EXPECT_EQ(body.find("database_uuid")->as_string(), c.uuid.empty() ? real : c.uuid) << c.text;
    EXPECT_EQ(json::to_string(*body.find("beacon_fields")), c.fields) << c.text;
  }
}

TEST_F(BeaconTest, FailuresBackOffAndASuccessResetsTheSequence) {
  create_globals();
  sink_->answers = {Answer::refuse, Answer::refuse, Answer::refuse, Answer::refuse,
                    Answer::ok,     Answer::refuse, Answer::ok};
  start(options());
  wait_for_requests(7);
  // Below 1 s, 2 s, 4 s, 8 s after the n-th failure in a row.
  EXPECT_LT(gap(1), runtime::Duration(1s));
  EXPECT_LT(gap(2), runtime::Duration(2s));
  EXPECT_LT(gap(3), runtime::Duration(4s));
  EXPECT_LT(gap(4), runtime::Duration(8s));
  EXPECT_EQ(gap(5), runtime::Duration(1h));
  EXPECT_LT(gap(6), runtime::Duration(1s)) << "the success reset the back-off";
  EXPECT_TRUE(logs_.contains("Beacon coroutine error"));
  EXPECT_TRUE(logs_.contains(log::Level::error, "Beacon failed, retrying in "));
}

TEST_F(BeaconTest, ErrorStatusWaitsAnHourWithoutBackOff) {
  create_globals();
  sink_->answers = {Answer::server_error};
  start(options());
  wait_for_requests(2);
  EXPECT_EQ(gap(1), runtime::Duration(1h));
  EXPECT_TRUE(logs_.contains(log::Level::warn,
                             "Beacon request failed with status: 500 Internal Server Error"));
  EXPECT_FALSE(logs_.contains("Beacon failed, retrying in"));
}

TEST_F(BeaconTest, StalledServiceTimesOutAndIsRetried) {
  create_globals();
  sink_->answers = {Answer::stall, Answer::ok};
  BeaconOptions o = options();
  o.attempt_timeout = 30s;
  start(std::move(o));
  wait_for_requests(2);
  // The attempt is cut at 30 s, then the first back-off delay (below 1 s).
  EXPECT_GE(gap(1), runtime::Duration(30s));
  EXPECT_LT(gap(1), runtime::Duration(31s));
  EXPECT_TRUE(logs_.contains("'beacon request' timeout after 30s"));
}

TEST_F(BeaconTest, MissingGlobalsFailEveryAttempt) {
  create_globals(/*with_row=*/false);
  start(options());
  // Nothing is sent; each attempt fails and backs off.
  for (int i = 0; i < 4; ++i) rt_->advance(10s);
  EXPECT_TRUE(sink_->requests.empty());
  size_t failures = 0;
  for (const auto& r : logs_.records()) {
    if (r.message.find("Beacon failed, retrying in") != std::string::npos) ++failures;
  }
  EXPECT_GE(failures, 3u);
  EXPECT_TRUE(logs_.contains("Database globals were not found??"));
}

std::shared_ptr<runtime::ProdRuntime> prod_runtime() {
  static auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  return rt;
}

TEST(BeaconTransport, PostsJsonToTheService) {
  sentry::testing::LoopbackReceiver receiver(201);
  auto rt = prod_runtime();
  BeaconTransport transport = http_beacon_transport(rt);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(receiver.port()) + std::string(kBeaconPath);
  BeaconResponse response = rt->block_on("main", transport(url, R"({"a":1})"));
  EXPECT_EQ(response.status, 201);
  auto requests = receiver.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/self_host_beacon");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST(BeaconTransport, UnreachableServiceFails) {
  int port = 0;
  {
    sentry::testing::LoopbackReceiver closed;  // a port that was just free
    port = closed.port();
  }
  auto rt = prod_runtime();
  BeaconTransport transport = http_beacon_transport(rt);
  EXPECT_THROW((void)rt->block_on("main", transport("http://127.0.0.1:" + std::to_string(port) +
                                                        std::string(kBeaconPath),
                                                    "{}")),
               errors::Error);
}

}  // namespace beacon_test
}  // namespace
}  // namespace quorva::local_backend
