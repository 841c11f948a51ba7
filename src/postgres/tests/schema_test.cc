// Schema selection, the initialisation statements and the opening of a store on its pool,
// against the real Postgres test cluster.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/errors/database_errors.h"
#include "postgres/init_sql.h"
#include "postgres/postgres_persistence.h"
#include "postgres/schema.h"
#include "postgres/tests/pg_test_util.h"

namespace quorva::postgres {
namespace {
namespace schema_test {

using runtime::Future;

class OpeningTest : public testing::DatabaseTest {
 protected:
  void prepare() override { config_.set("target_session_attrs", "read-write"); }
  runtime::ShutdownSignal signal() {
    auto [tx, rx] = runtime::oneshot<errors::Error>();
    receivers_.push_back(std::move(rx));
    return runtime::ShutdownSignal(std::move(tx));
  }
  PostgresOptions options(std::optional<std::string> schema = std::nullopt) {
    return PostgresOptions{.schema = std::move(schema),
                           .instance_name = PgInstanceName::make("my-app")};
  }
  std::shared_ptr<PostgresPersistence> open(PostgresOptions o) {
    return run(PostgresPersistence::with_pool(pool_, std::move(o), signal()));
  }
  bool relation_exists(const std::string& qualified) {
    return scalar("SELECT to_regclass('" + qualified + "') IS NOT NULL") == "t";
  }

  std::vector<runtime::OneShotReceiver<errors::Error>> receivers_;
};

TEST_F(OpeningTest, CurrentSchemaAndItsRefusals) {
  EXPECT_EQ(run(get_current_schema(pool_)).quoted(), "\"public\"");
  EXPECT_EQ(run(select_schema(pool_, std::string("app\"x"))).quoted(), "\"app\"\"x\"");
  EXPECT_EQ(error_of(select_schema(pool_, std::string("pg_mine"))),
            "Condition failed: `!s.starts_with(\"pg_\")`");

  // A search path naming no existing schema leaves current_schema() null. The setting applies to
  // new connections: a fresh pool.
  admin("ALTER DATABASE " + *config_.get("dbname") + " SET search_path = no_such_schema");
  auto pool = QuorvaPgPool::make(rt_, config_);
  EXPECT_EQ(error_of(get_current_schema(pool)),
            "PostgresOptions::schema not provided and database has no current_schema()?");
  EXPECT_EQ(error_of(PostgresPersistence::with_pool(pool, options(), signal())),
            "PostgresOptions::schema not provided and database has no current_schema()?");
}

TEST_F(OpeningTest, FreshStoreGetsItsTablesAndLeaseThenOpensAgain) {
  log::CapturedLogs logs;
  auto first = open(options());
  EXPECT_TRUE(first->is_fresh());
  for (const char* rel :
       {"documents", "documents_pkey", "documents_by_table_and_id", "documents_by_table_ts_and_id",
        "indexes", "indexes_pkey", "indexes_by_index_id_key_prefix_key_sha256", "leases",
        "read_only", "persistence_globals"}) {
    EXPECT_TRUE(relation_exists(std::string("public.") + rel)) << rel;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM leases"), "1");
  EXPECT_EQ(scalar("SELECT ts FROM leases"), std::to_string(first->lease()->timestamp()));
  EXPECT_TRUE(logs.contains(fmt::format("lease acquired with ts {}", first->lease()->timestamp())));
  EXPECT_FALSE(run(first->has_index_entries()));

  // Every statement tolerates what the first opening made; the newer stamp takes the lease over,
  // so the first handle's next write fails and raises the shutdown signal.
  auto second = open(options());
  EXPECT_GT(second->lease()->timestamp(), first->lease()->timestamp());
  EXPECT_EQ(scalar("SELECT count(*) FROM leases"), "1");
  EXPECT_EQ(
      error_of(first->write_persistence_global(
          common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp, json::parse("1"))),
      errors::lease_lost_error().chain());
  EXPECT_TRUE(receivers_[0].try_recv().has_value());
  run(second->write_persistence_global(
      common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp, json::parse("1")));
}

TEST_F(OpeningTest, ExistingDataReadOnlyMarkerAndLostLeaseRow) {
  open(options());
  admin(
      "INSERT INTO documents (id, ts, table_id, json_value, deleted) VALUES ('\\x01', 1, "
      "'\\x02', 'null', true)");
  EXPECT_FALSE(open(options())->is_fresh());

  // A stamp later than any clock: the opening cannot take the lease.
  admin("UPDATE leases SET ts = 9223372036854775807");
  EXPECT_EQ(error_of(PostgresPersistence::with_pool(pool_, options(), signal())),
            "failed to acquire lease: Already acquired with higher timestamp");
  admin("DELETE FROM leases");
  admin("DROP TABLE read_only");
  admin("INSERT INTO leases (id, ts) VALUES (2, 0)");
  // The initialisation runs again (the table comes back, the lease row is put back) before the
  // marker refuses.
  admin("CREATE TABLE read_only (id BIGINT NOT NULL PRIMARY KEY)");
  admin("INSERT INTO read_only (id) VALUES (1)");
  EXPECT_EQ(error_of(PostgresPersistence::with_pool(pool_, options(), signal())),
            "persistence is read-only, data migration in progress");
  EXPECT_EQ(scalar("SELECT count(*) FROM leases WHERE id = 1"), "1");
  auto o = options();
  o.allow_read_only = true;
  open(std::move(o));
}

TEST_F(OpeningTest, NamedSchemaIsCreatedOrUsedAsIs) {
  auto store = open(options("tenant's \"data\""));
  EXPECT_EQ(store->schema().quoted(), "\"tenant's \"\"data\"\"\"");
  EXPECT_TRUE(relation_exists("\"tenant''s \"\"data\"\"\".documents"));
  EXPECT_FALSE(relation_exists("public.documents"));

  // A name holding the blocks' dollar-quote tag cannot end a block early.
  open(options("x$init$y"));
  EXPECT_TRUE(relation_exists("\"x$init$y\".persistence_globals"));

  admin("CREATE SCHEMA kept");
  admin("CREATE TABLE kept.other (x INT)");
  open(options("kept"));
  EXPECT_TRUE(relation_exists("kept.other"));
  EXPECT_TRUE(relation_exists("kept.leases"));
  EXPECT_EQ(error_of(PostgresPersistence::with_pool(pool_, options("pg_x"), signal())),
            "Condition failed: `!s.starts_with(\"pg_\")`");
}

TEST_F(OpeningTest, KeysLeftForTheEndOfALoadAndTheOlderIndexName) {
  auto o = options();
  o.skip_index_creation = true;
  auto store = open(std::move(o));
  EXPECT_TRUE(relation_exists("public.documents"));
  EXPECT_FALSE(relation_exists("public.documents_pkey"));
  EXPECT_FALSE(relation_exists("public.indexes_pkey"));
  // An older store's index under its former name stands in for the new one.
  admin(
      "CREATE INDEX indexes_by_index_id_key_prefix_key_sha256_ts ON indexes (index_id, "
      "key_prefix, key_sha256, ts)");
  log::CapturedLogs logs;
  run(store->finish_loading());
  EXPECT_TRUE(logs.contains("Running: "));
  EXPECT_TRUE(relation_exists("public.documents_pkey"));
  EXPECT_TRUE(relation_exists("public.documents_by_table_ts_and_id"));
  EXPECT_TRUE(relation_exists("public.indexes_pkey"));
  EXPECT_FALSE(relation_exists("public.indexes_by_index_id_key_prefix_key_sha256"));
  run(store->finish_loading());  // again: nothing to do, no error
}

TEST_F(OpeningTest, ReadWriteSessionIsRequired) {
  PgConfig config = config_;
  config.erase("target_session_attrs");
  auto pool = QuorvaPgPool::make(rt_, config);
  EXPECT_EQ(error_of(PostgresPersistence::with_pool(pool, options(), signal())),
            "PostgresPersistence must be configured with target_session_attrs=read-write");
  EXPECT_FALSE(relation_exists("public.documents"));  // refused before connecting
}

TEST(InitStatements, MultitenantLayoutKeysByInstance) {
  auto schema = SchemaName::make("s");
  auto single = init_statements(false, schema);
  auto multi = init_statements(true, schema);
  ASSERT_EQ(single.size(), 8u);
  ASSERT_EQ(multi.size(), 8u);
  std::vector<bool> flags;
  for (const auto& s : single) flags.push_back(s.after_load);
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false, true, false, false, false, false}));
  EXPECT_EQ(multi[7].text,
            "INSERT INTO @db_name.leases (instance_name, ts) VALUES (@instance_name, 0) ON "
            "CONFLICT DO NOTHING;");
  EXPECT_NE(multi[1].text.find("PRIMARY KEY (instance_name, ts, table_id, id)"), std::string::npos);
  // A quote in the schema name stays inside the existence check's literal.
  auto quoted = init_statements(false, SchemaName::make("a'b"));
  EXPECT_NE(quoted[0].text.find("to_regclass('\"a''b\"' || '.documents')"), std::string::npos);
}

}  // namespace schema_test
}  // namespace
}  // namespace quorva::postgres
