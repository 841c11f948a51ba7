// Nested calls with SUBFUNCTIONS_IN_SAME_ISOLATE: every callee runs in a context of its own in the
// caller's isolate, on the caller's thread, so a pool of one worker serves a whole chain of calls
// (through the pool, each level would wait for a worker of its own).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/knobs/knobs.h"
#include "isolate/environment/udf/tests/udf_test_fixture.h"

namespace quorva::isolate {
namespace {

using common::functions::UdfType;
using testing::export_fn;
using testing::module;
using testing::Ran;

class SameIsolateNestedTest : public testing::UdfRunFixture {
 protected:
  size_t workers() const override { return 1; }
};

TEST_P(SameIsolateNestedTest, ChainsRollbacksAndSnapshotsOnOneWorker) {
  ASSERT_TRUE(common::knobs::SUBFUNCTIONS_IN_SAME_ISOLATE.get());
  set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
  push({module(
      "nest.js",
      "import { call, runUdf } from './syscalls';\n" +
          export_fn("deep", "query",
                    "try { return await runUdf('query', 'nest.js:deep', { n: args.n + 1 "
                    "}); } catch (e) { return [args.n, e.message]; }") +
          export_fn("failing", "mutation",
                    "await call('1.0/insert', { table: 't', value: { who: 'failing' } }); "
                    "throw new Error('inner failed');") +
          export_fn("writing", "mutation",
                    "await call('1.0/insert', { table: 't', value: { who: 'writing' } }); "
                    "return Date.now();") +
          export_fn("count", "query", "return await call('1.0/count', { table: 't' });") +
          export_fn("writes", "mutation",
                    "await call('1.0/insert', { table: 't', value: { who: 'outer' } }); "
                    "const e = await runUdf('mutation', 'nest.js:failing', {})"
                    ".catch((e) => e.message); "
                    "const now = await runUdf('mutation', 'nest.js:writing', {}); "
                    "const seen = await call('1.0/runUdf', { udfType: 'snapshotQuery', name: "
                    "'nest.js:count', args: {} }); "
                    "const p = await call('1.0/queryPage', { query: { source: { type: "
                    "'FullTableScan', tableName: 't', order: 'asc' }, operators: [] }, "
                    "pageSize: 10 }); return [e, p.page.map((d) => d.who), now, seen];"))});
  run(od_->db->finish_table_summary_bootstrap());

  // Depth 0 calls depth 1 and so on; the run at depth 8 may not call again.
  EXPECT_EQ(json(run_udf("nest.js:deep", UdfType::Query, R"({"n":0})")),
            "[8.0,\"Cross component call depth limit exceeded. Do you have an infinite loop in "
            "your app?\"]");

  Ran writes = run_udf("nest.js:writes", UdfType::Mutation);
  ASSERT_TRUE(writes.value.has_value()) << json(writes);
  const json::Value w = value::to_internal_json(*writes.value);
  EXPECT_NE(w.as_array()[0].as_string().find("inner failed"), std::string::npos) << json(writes);
  // The throwing callee's insert is rolled back; the caller's and the other callee's stay.
  EXPECT_EQ(json::to_string(w.as_array()[1]), R"(["outer","writing"])");
  // The callee reads the caller's clock, and the caller counts as having read it.
  EXPECT_EQ(w.as_array()[2].as_number().as_double(), 1700000000000.0);
  EXPECT_TRUE(writes.outcome.observed_time);
  // A snapshot query sees the snapshot the caller began at, without the caller's writes.
  EXPECT_EQ(w.as_array()[3].as_number().as_double(), 0.0) << json(writes);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SameIsolateNestedTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::isolate
