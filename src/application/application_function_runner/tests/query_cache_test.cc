// Queries through the query cache with real isolates: concurrent identical requests share one
// run, a write to what a result read makes the next request run again, results that read the
// caller's identity are kept per identity, and a failing computation wakes its waiters.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "application/application_function_runner/tests/runner_fixture.h"
#include "application/cache/metrics.h"
#include "application/function_log/function_execution.h"

namespace quorva::application::application_function_runner {
namespace {
namespace query_cache_test {

using common::identity::Identity;
using isolate::testing::export_fn;
using isolate::testing::module;
namespace cm = cache::metrics;

Identity user(const std::string& subject) {
  auto attributes = std::make_shared<sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier::construct("https://issuer.quorva.test", subject));
  attributes->subject = subject;
  return Identity::User{common::identity::UserIdentity{std::move(attributes)}};
}

// Runs long enough (tens of milliseconds) for a second request to find it computing.
constexpr std::string_view kSpin = "let s = 0; for (let i = 0; i < 30000000; i++) { s += i; } ";

class QueryCacheTest : public testing::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    const std::string spin(kSpin);
    push({module(
        "c.js",
        "import { call } from './syscalls';\n" +
            export_fn("insert", "mutation",
                      "const { _id } = await call('1.0/insert', { table: 'items', value: { n: "
                      "args.n } }); return _id;") +
            export_fn("set", "mutation",
                      "await call('1.0/shallowMerge', { id: args.id, value: { n: args.n } }); "
                      "return null;") +
            export_fn("read", "query",
                      "const d = await call('1.0/get', { id: args.id }); return d === null ? "
                      "null : d.n;") +
            export_fn("whoami", "query",
                      spin + "const who = await call('1.0/getUserIdentity', {}); return who === "
                             "null ? null : who.subject;") +
            export_fn("slow", "query", spin + "return args.x;") +
            export_fn("slowFail", "query", spin + "throw new Error('broken');"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  }

  runtime::Future<QueryRunReturn> query(std::string path, std::string args, Identity identity,
                                        uint8_t reason = function_log::kQueryRunReasonNone) {
    return app_->run_query_at_ts(
        request(), common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str(path)},
        sync_types::SerializedArgs::from_slice("[" + args + "]"), std::move(identity), now(),
        std::nullopt, http_api(), reason);
  }
  QueryRunReturn query_now(std::string path, std::string args,
                           Identity identity = Identity::unknown()) {
    return run(query(std::move(path), std::move(args), std::move(identity)));
  }

  std::string mutate(std::string path, std::string args) {
    MutationResult r = run(app_->retry_mutation(
        request(), common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str(path)},
        sync_types::SerializedArgs::from_slice("[" + args + "]"), Identity::system(), std::nullopt,
        http_api(), std::nullopt));
    EXPECT_TRUE(std::holds_alternative<MutationRunReturn>(r));
    return json::to_string(std::get<MutationRunReturn>(r).value.into_json());
  }

  // Starts `first`, waits until it is computing (its waiting entry is in the store), then runs
  // `second` alongside it; returns both answers.
  std::pair<QueryRunReturn, QueryRunReturn> overlapped(runtime::Future<QueryRunReturn> first,
                                                       runtime::Future<QueryRunReturn> second) {
    auto a = std::make_shared<std::optional<QueryRunReturn>>();
    auto b = std::make_shared<std::optional<QueryRunReturn>>();
    auto keep = [](runtime::Future<QueryRunReturn> f,
                   std::shared_ptr<std::optional<QueryRunReturn>> out) -> runtime::Future<void> {
      QueryRunReturn r = co_await std::move(f);
      out->emplace(std::move(r));
    };
    const auto& store = app_->cache_manager().query_cache();
    const size_t entries = store->entry_count();
    auto ha = od_->rt->spawn("caller", keep(std::move(first), a));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store->entry_count() == entries && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(store->entry_count(), entries + 1);
    auto hb = od_->rt->spawn("caller", keep(std::move(second), b));
    run(ha->join());
    run(hb->join());
    return {std::move(a->value()), std::move(b->value())};
  }

  static double go_total(const char* status) {
    return testing::counter_value(*cm::CACHE_PERFORM_GO_TOTAL, {status});
  }
  std::vector<function_log::FunctionExecution> logged_runs_of(const std::string& path) {
    auto [entries, cursor] = run(function_log_->stream(0.0));
    (void)cursor;
    std::vector<function_log::FunctionExecution> out;
    for (auto& e : entries) {
      const auto* f = e.params.function();
      if (f != nullptr && f->identifier.udf_path.to_string() == path) out.push_back(e);
    }
    return out;
  }
};

TEST_P(QueryCacheTest, ConcurrentIdenticalQueriesRunOnce) {
  // One query that reads the caller's identity (the waiter gets the broadcast) and one that does
  // not (its result is stored for everyone; the waiter finds it on planning again).
  struct Case {
    const char* path;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {{"c.js:whoami", "{}", R"("alice")"}, {"c.js:slow", R"({"x":5})", "5.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const double runs = go_total("success");
    const double waits = cm::CACHE_PLAN_WAIT_TOTAL->value().get();
    auto [a, b] =
        overlapped(query(c.path, c.args, user("alice")), query(c.path, c.args, user("alice")));
    EXPECT_EQ(query_value(a), c.expected);
    EXPECT_EQ(query_value(b), c.expected);
    EXPECT_FALSE(a.was_cached);
    EXPECT_TRUE(b.was_cached);
    EXPECT_EQ(go_total("success"), runs + 1);
    EXPECT_GE(cm::CACHE_PLAN_WAIT_TOTAL->value().get(), waits + 1);
    // Both requests are logged, one as served from the cache (in either order: the waiter can
    // finish first).
    auto entries = logged_runs_of(c.path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].cached_result, entries[1].cached_result);
  }
}

TEST_P(QueryCacheTest, AWriteToTheReadSetRerunsOtherWritesDoNot) {
  const std::string id = mutate("c.js:insert", R"({"n":1})");
  const std::string args = R"({"id":)" + id + "}";
  QueryRunReturn first = query_now("c.js:read", args);
  EXPECT_EQ(query_value(first), "1.0");
  EXPECT_FALSE(first.was_cached);

  // A write elsewhere in the table: the cached result is carried to the new timestamp.
  (void)mutate("c.js:insert", R"({"n":9})");
  const common::types::RepeatableTimestamp after_other = now();
  QueryRunReturn carried = query_now("c.js:read", args);
  EXPECT_TRUE(carried.was_cached);
  EXPECT_EQ(query_value(carried), "1.0");
  EXPECT_EQ(carried.token.ts(), after_other.ts());

  // A write to the document it read: the query runs again and sees it.
  const double refused = cm::CACHE_VALIDATE_REFRESH_FAILED_TOTAL->value().get();
  (void)mutate("c.js:set", R"({"id":)" + id + R"(,"n":2})");
  QueryRunReturn rerun =
      run(query("c.js:read", args, Identity::unknown(), function_log::kQueryRunReasonDataChange));
  EXPECT_FALSE(rerun.was_cached);
  EXPECT_EQ(query_value(rerun), "2.0");
  EXPECT_EQ(cm::CACHE_VALIDATE_REFRESH_FAILED_TOTAL->value().get(), refused + 1);
  // The run reason reaches the function log with the run.
  auto entries = logged_runs_of("c.js:read");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].query_run_reason, function_log::kQueryRunReasonDataChange);
  EXPECT_FALSE(entries[2].cached_result);
  EXPECT_TRUE(entries[1].cached_result);
  // Its result is the one now stored.
  EXPECT_TRUE(query_now("c.js:read", args).was_cached);
}

TEST_P(QueryCacheTest, IdentityReadingResultsAreKeptPerIdentity) {
  EXPECT_EQ(query_value(query_now("c.js:whoami", "{}", user("alice"))), R"("alice")");
  QueryRunReturn bob = query_now("c.js:whoami", "{}", user("bob"));
  EXPECT_EQ(query_value(bob), R"("bob")");
  EXPECT_FALSE(bob.was_cached);
  QueryRunReturn alice = query_now("c.js:whoami", "{}", user("alice"));
  EXPECT_EQ(query_value(alice), R"("alice")");
  EXPECT_TRUE(alice.was_cached);
  EXPECT_EQ(app_->cache_manager().query_cache()->entry_count(), 2u);

  // A result that did not read the identity serves every caller.
  EXPECT_FALSE(query_now("c.js:slow", R"({"x":1})", user("alice")).was_cached);
  EXPECT_TRUE(query_now("c.js:slow", R"({"x":1})", user("bob")).was_cached);
  EXPECT_TRUE(query_now("c.js:slow", R"({"x":1})", Identity::unknown()).was_cached);
  // Differently written arguments are another key.
  EXPECT_FALSE(query_now("c.js:slow", R"({ "x":1})", user("bob")).was_cached);
}

TEST_P(QueryCacheTest, AWaiterWhosePeerFailsRunsTheQueryItself) {
  const double errors_before = go_total("error");
  const double peer_gone = cm::CACHE_PERFORM_PEER_TIMEOUT_TOTAL->value().get();
  auto [a, b] = overlapped(query("c.js:slowFail", "{}", user("alice")),
                           query("c.js:slowFail", "{}", user("alice")));
  EXPECT_EQ(query_value(a).rfind("error: ", 0), 0u);
  EXPECT_NE(query_value(a).find("broken"), std::string::npos);
  EXPECT_NE(query_value(b).find("broken"), std::string::npos);
  EXPECT_FALSE(b.was_cached);
  EXPECT_EQ(go_total("error"), errors_before + 2);
  EXPECT_EQ(cm::CACHE_PERFORM_PEER_TIMEOUT_TOTAL->value().get(), peer_gone + 1);
  // Failures are never stored.
  EXPECT_EQ(app_->cache_manager().query_cache()->entry_count(), 0u);
}

TEST_P(QueryCacheTest, AHitIsRefusedToACallerThatMayNotRunTheFunction) {
  // An internal query that reads the identity: an admin acting as a user may run it, the user
  // itself may not, and both have the same cache key.
  const std::string source = std::string("import { call } from './syscalls';\n") +
                             export_fn("secret", "query",
                                       "const who = await call('1.0/getUserIdentity', {}); "
                                       "return who.subject;");
  model::modules::AnalyzedModule analyzed;
  analyzed.functions = value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(
      {model::modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str("secret"), std::nullopt, UdfType::Query,
          model::modules::Visibility::Internal, model::modules::ArgsValidator::unvalidated(),
          model::modules::ReturnsValidator::unvalidated())});
  model::modules::AnalyzeResults analysis;
  analysis.emplace(sync_types::ModulePath::from_str("i.js").canonicalize(), std::move(analyzed));
  push({module("i.js", source)}, std::move(analysis));

  auto attributes = std::make_shared<sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier::construct("https://issuer.quorva.test", "alice"));
  attributes->subject = "alice";
  const Identity acting = Identity::ActingUser{
      common::identity::AdminIdentity{
          "quorva-test",
          {common::identity::AdminIdentityPrincipal::Member{common::types::MemberId{1}}},
          {"ActAsUser", "RunInternalQueries"}},
      attributes};
  const Identity alice = Identity::User{common::identity::UserIdentity{attributes}};

  EXPECT_EQ(query_value(query_now("i.js:secret", "{}", acting)), R"("alice")");
  const double refused =
      testing::counter_value(*cm::QUERY_CACHE_VISIBILITY_REJECTED_TOTAL, {"user"});
  QueryRunReturn denied = query_now("i.js:secret", "{}", alice);
  EXPECT_TRUE(denied.was_cached);
  EXPECT_EQ(query_value(denied).rfind("error: Could not find public function", 0), 0u)
      << query_value(denied);
  EXPECT_EQ(testing::counter_value(*cm::QUERY_CACHE_VISIBILITY_REJECTED_TOTAL, {"user"}),
            refused + 1);
  // The stored result stays for those who may have it.
  QueryRunReturn again = query_now("i.js:secret", "{}", acting);
  EXPECT_TRUE(again.was_cached);
  EXPECT_EQ(query_value(again), R"("alice")");
}

INSTANTIATE_TEST_SUITE_P(Drivers, QueryCacheTest, ::testing::Values(model::testing::Driver::Sqlite),
                         testing::driver_name);

}  // namespace query_cache_test
}  // namespace
}  // namespace quorva::application::application_function_runner
