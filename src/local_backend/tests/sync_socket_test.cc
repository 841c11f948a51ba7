// The whole road of a subscription with our Node.js sync client: the public function routes and
// the sync routes on an HTTP service on loopback, over a whole application (SQLite, real isolates
// with test modules). Each scenario of tests/sync_client/scenarios.mjs runs as one node process
// and prints what it saw.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "application/api/application_api.h"
#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "local_backend/public_api.h"
#include "local_backend/subs.h"
#include "local_backend/subs_metrics.h"
#include "sync/metrics.h"

namespace quorva::local_backend {
namespace {
namespace sync_socket_test {

using isolate::testing::export_fn;
using isolate::testing::module;
using namespace std::chrono_literals;

// Resident memory of this process, in bytes.
uint64_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

class SyncSocketTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    const std::string page =
        "const p = await call('1.0/queryPage', { query: { source: { type: 'FullTableScan', "
        "tableName: 'notes', order: 'asc' }, operators: [] }, pageSize: 100 });";
    push({module("q.js", "import { call } from './syscalls';\n" +
                             export_fn("count", "query", page + " return p.page.length;") +
                             export_fn("any", "query", page + " return p.page.length > 0;") +
                             export_fn("big", "query", "return 'x'.repeat(6000000);") +
                             export_fn("bigCount", "query",
                                       page + " return 'z'.repeat(1000000) + p.page.length;") +
                             export_fn("add", "mutation",
                                       "await call('1.0/insert', { table: 'notes', value: {} }); "
                                       "return 'added';") +
                             export_fn("addBig", "mutation",
                                       "await call('1.0/insert', { table: 'notes', value: {} }); "
                                       "return 'y'.repeat(100000);"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    api_ = std::make_shared<application::api::ApplicationApiImpl>(
        run(application::Application::create(inputs(storages()))));
    RouterState state{od_->rt, api_, nullptr, nullptr, nullptr};
    common::http::Router api = public_api_router(state);
    api.merge(sync_router(state));
    common::http::Router root;
    root.nest("/api", std::move(api));
    server_.emplace(std::move(root));
  }
  void TearDown() override {
    server_.reset();
    shut_down(api_);
    ApplicationFixture::TearDown();
  }

  // Runs one scenario and reads the JSON line it printed.
  json::Value scenario(const std::string& name, const std::string& arg = "") {
    const std::string cmd = std::string(QUORVA_NODE) + " " + QUORVA_SYNC_CLIENT_DIR +
                            "/scenarios.mjs " + name +
                            " http://127.0.0.1:" + std::to_string(server_->port()) + " " + arg;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    json::Value v;
    try {
      v = json::parse(out);
    } catch (const errors::Error& e) {
      ADD_FAILURE() << name << ": " << out;
      return json::Value();
    }
    if (const json::Value* error = v.find("error"))
      ADD_FAILURE() << name << ": " << json::to_string(*error);
    return v;
  }

  static std::string field(const json::Value& v, std::string_view path) {
    const json::Value* at = &v;
    size_t start = 0;
    while (at && start <= path.size()) {
      const size_t dot = path.find('.', start);
      const std::string_view key =
          path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
      at = at->is_object() ? at->find(key) : nullptr;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return at ? json::to_string(*at) : "<absent>";
  }

  std::shared_ptr<application::api::ApplicationApiImpl> api_;
  std::optional<common::http::testing::TestServer> server_;
};

TEST_P(SyncSocketTest, SubscribeAndMutate) {
  const json::Value v = scenario("subscribe");
  EXPECT_EQ(field(v, "values"), "[0,1,2]");
  EXPECT_EQ(field(v, "httpStatus"), "200");
  EXPECT_EQ(field(v, "httpBody"), R"({"status":"success","value":"added"})");
  EXPECT_EQ(field(v, "mutationSuccess"), "true");
  EXPECT_EQ(field(v, "laterTsAfterHttp"), "true");
  EXPECT_EQ(field(v, "transitionAtOrPastCommit"), "true");
  EXPECT_EQ(field(v, "serverTs"), "true");
  EXPECT_EQ(field(v, "protocolErrors"), "[]");
}

TEST_P(SyncSocketTest, AnUnchangedResultSendsNothing) {
  const json::Value v = scenario("unchanged");
  EXPECT_EQ(field(v, "before"), "false");
  EXPECT_EQ(field(v, "after"), "true");
  EXPECT_EQ(field(v, "extra"), "0");
  EXPECT_EQ(field(v, "protocolErrors"), "[]");
}

TEST_P(SyncSocketTest, LargeResultsChunkedFromClientVersion1_28_0) {
  const json::Value chunked = scenario("big", "1.28.0");
  EXPECT_EQ(field(chunked, "length"), "6000000");
  EXPECT_EQ(field(chunked, "chunks"), "2");
  EXPECT_EQ(field(chunked, "chunkMessages"), "2");
  EXPECT_EQ(field(chunked, "protocolErrors"), "[]");
  const json::Value whole = scenario("big", "1.27.9");
  EXPECT_EQ(field(whole, "length"), "6000000");
  EXPECT_EQ(field(whole, "chunks"), "0");
  EXPECT_EQ(field(whole, "chunkMessages"), "0");
}

TEST_P(SyncSocketTest, BadTokenAndInvalidJsonEndTheSession) {
  const json::Value token = scenario("badtoken");
  EXPECT_EQ(field(token, "authError.type"), "\"AuthError\"");
  EXPECT_EQ(field(token, "authError.authUpdateAttempted"), "true");
  EXPECT_NE(field(token, "close.code"), "<absent>");
  const json::Value bad = scenario("invalidjson");
  EXPECT_NE(field(bad, "fatal.error").find("Received Invalid JSON on websocket: "),
            std::string::npos)
      << field(bad, "fatal.error");
  EXPECT_NE(field(bad, "close.code"), "<absent>");
}

TEST_P(SyncSocketTest, ReconnectCarriesTheSessionOn) {
  const std::string partition = std::to_string(api_->partition_id());
  auto reconnects = [&] {
    auto s = sync::metrics::SYNC_CONNECT_TOTAL->find({partition, "Reconnect"});
    return s ? s->value.get() : 0;
  };
  const auto before = reconnects();
  const json::Value v = scenario("reconnect");
  EXPECT_EQ(field(v, "first"), "0");
  EXPECT_EQ(field(v, "back"), "true");
  EXPECT_EQ(field(v, "again"), "0");
  EXPECT_EQ(field(v, "connectionCount"), "1");
  EXPECT_EQ(field(v, "sentMaxObservedTs"), "true");
  EXPECT_EQ(field(v, "protocolErrors"), "[]");
  EXPECT_EQ(reconnects(), before + 1);
}

// 10,000 mutations of 100,000-byte answers, never read: the session ends instead of queueing a
// gigabyte of answers.
TEST_P(SyncSocketTest, TenThousandUnreadMutationsEndTheSession) {
  const std::string partition = std::to_string(api_->partition_id());
  const uint64_t before = resident_bytes();
  std::future<json::Value> seen =
      std::async(std::launch::async, [&] { return scenario("unread", "40000"); });
  // The session is over while the client still does not read: it holds no socket.
  bool opened = false, ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    std::this_thread::sleep_for(100ms);
    auto s = subs_metrics::SYNC_PROTOCOL_WEBSOCKETS_TOTAL->find({partition});
    const double open = s ? s->value.get() : 0;
    opened = opened || open == 1;
    ended = opened && open == 0;
  }
  EXPECT_TRUE(ended);
  const uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 600ull << 20) << grown;
  const json::Value v = seen.get();
  EXPECT_EQ(field(v, "closed"), "true");
  EXPECT_LT(std::stoi(field(v, "answered")), 10000);
}

// A subscriber that stops reading while its large result keeps changing: its writes stall, and
// 30 s later the session ends; 5 s for closing, then the connection is cut. Gone within 35 s of
// the first stalled write (counted here from the pause, plus the time its buffers take to fill).
TEST_P(SyncSocketTest, APeerThatStopsReadingIsGoneWithin35Seconds) {
  const std::string partition = std::to_string(api_->partition_id());
  auto open_sockets = [&] {
    auto s = subs_metrics::SYNC_PROTOCOL_WEBSOCKETS_TOTAL->find({partition});
    return s ? s->value.get() : 0;
  };
  const std::string cmd =
      std::string(QUORVA_NODE) + " " + QUORVA_SYNC_CLIENT_DIR +
      "/scenarios.mjs stopsReading http://127.0.0.1:" + std::to_string(server_->port()) + " 50000";
  FILE* p = popen(cmd.c_str(), "r");
  char line[4096];
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  ASSERT_NE(std::string(line).find("paused"), std::string::npos) << line;
  const auto paused = std::chrono::steady_clock::now();
  // Changes keep coming while the client does not read.
  std::optional<std::chrono::steady_clock::time_point> gone;
  while (!gone && std::chrono::steady_clock::now() - paused < 60s) {
    run(api_->execute_public_mutation(
        common::http::ResolvedHostname{"quorva-test",
                                       common::http::RequestDestination::QuorvaCloud},
        application::api::RequestContext{application::api::RequestId::from_str("m"), {}},
        common::identity::Identity::unknown(), application::api::ExportPath::from_str("q.js:add"),
        sync_types::SerializedArgs::from_slice("[{}]"),
        common::functions::FunctionCaller::HttpApi{common::version::ClientVersion::unknown()},
        std::nullopt, std::nullopt));
    std::this_thread::sleep_for(200ms);
    if (open_sockets() == 0) gone = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(gone.has_value());
  EXPECT_LT(*gone - paused, 45s);
  std::string rest;
  while (size_t n = fread(line, 1, sizeof line, p)) rest.append(line, n);
  pclose(p);
  const json::Value v = json::parse(rest);
  EXPECT_EQ(field(v, "closed"), "true") << rest;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncSocketTest, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

// The main road once more with the documents in Postgres: the subscription's invalidation comes
// from a commit through the Postgres driver.
class SyncSocketOnPostgres : public SyncSocketTest {};

TEST_P(SyncSocketOnPostgres, SubscribeAndMutate) {
  const json::Value v = scenario("subscribe");
  EXPECT_EQ(field(v, "values"), "[0,1,2]");
  EXPECT_EQ(field(v, "httpStatus"), "200");
  EXPECT_EQ(field(v, "transitionAtOrPastCommit"), "true");
  EXPECT_EQ(field(v, "protocolErrors"), "[]");
}

INSTANTIATE_TEST_SUITE_P(Postgres, SyncSocketOnPostgres,
                         ::testing::Values(model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace sync_socket_test
}  // namespace
}  // namespace quorva::local_backend
