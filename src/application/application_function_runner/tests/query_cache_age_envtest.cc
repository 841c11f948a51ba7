// Query results that read the wall clock are served from the cache only while they are young:
// with a request budget of 2 s (DATABASE_UDF_SYSTEM_TIMEOUT_SECONDS=1) they age out after 3 s.
#include <chrono>
#include <string>
#include <thread>

#include "application/application_function_runner/tests/runner_fixture.h"
#include "application/cache/metrics.h"
#include "application/cache/query_cache.h"

namespace quorva::application::application_function_runner {
namespace {

using common::identity::Identity;
using isolate::testing::export_fn;
using isolate::testing::module;
namespace cm = cache::metrics;

class QueryCacheAgeTest : public testing::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    push({module("t.js", export_fn("now", "query", "return Date.now();") +
                             export_fn("plain", "query", "return 1;"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  }
  QueryRunReturn query_now(std::string path) {
    return run(app_->run_query_at_ts(
        request(), common::components::ExportPath{sync_types::CanonicalizedUdfPath::from_str(path)},
        sync_types::SerializedArgs::from_slice("[{}]"), Identity::unknown(), now(), std::nullopt,
        http_api()));
  }
};

TEST_P(QueryCacheAgeTest, ClockReadingResultsAgeOut) {
  ASSERT_EQ(cache::total_query_timeout(), std::chrono::seconds(2));
  ASSERT_EQ(cache::max_cache_age(), std::chrono::seconds(3));

  const QueryRunReturn first = query_now("t.js:now");
  EXPECT_FALSE(first.was_cached);
  EXPECT_FALSE(query_now("t.js:plain").was_cached);
  const QueryRunReturn young = query_now("t.js:now");
  EXPECT_TRUE(young.was_cached);
  EXPECT_EQ(query_value(young), query_value(first));

  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  const double too_old = cm::CACHE_VALIDATE_SYSTEM_TIME_TOO_OLD_TOTAL->value().get();
  const QueryRunReturn aged = query_now("t.js:now");
  EXPECT_FALSE(aged.was_cached);
  EXPECT_NE(query_value(aged), query_value(first));
  EXPECT_EQ(cm::CACHE_VALIDATE_SYSTEM_TIME_TOO_OLD_TOTAL->value().get(), too_old + 1);
  // A result that did not read the clock does not age.
  EXPECT_TRUE(query_now("t.js:plain").was_cached);
  // The new result is stored in place of the old one.
  EXPECT_TRUE(query_now("t.js:now").was_cached);
}

INSTANTIATE_TEST_SUITE_P(Drivers, QueryCacheAgeTest,
                         ::testing::Values(model::testing::Driver::Sqlite), testing::driver_name);

}  // namespace
}  // namespace quorva::application::application_function_runner
