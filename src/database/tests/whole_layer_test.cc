// The database layer as a whole, on SQLite and on Postgres alike, across a restart of the process.
//
// A child process (this program started again) creates a table with an index and a schema,
// writes, queries by the index, patches and deletes through transactions, and subscribes to read
// sets, checking that only an overlapping later write invalidates them; it then reports every
// document it leaves behind and exits. The parent opens the same store and finds everything as
// it was: the documents with their ids, creation times and commit timestamps, the enabled index,
// the active schema still enforced, and subscriptions and commits working on the reloaded store.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bootstrap_model/schema_state.h"
#include "common/identity/identity.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/patch.h"
#include "database/query/mod.h"
#include "database/tests/store_process_test_util.h"
#include "errors/error_chain.h"
#include "value/value_json.h"

namespace quorva::database::testing {
namespace {
namespace whole_layer_test {

using common::bootstrap_model::SchemaState;
using common::query::IndexRangeExpression;
using common::query::Order;
using common::types::MaybeValue;
using sync_types::Timestamp;
using value::QuorvaValue;
using value::ResolvedDocumentId;

// Set in the child: the store it writes.
constexpr const char* kStoreEnv = "QUORVA_WHOLE_LAYER_STORE";

const value::TableNamespace kGlobal = value::TableNamespace::global();

// `messages` documents: a channel, a sequence number and an optional body; the index `by_channel`
// orders them by channel, then number.
constexpr const char* kSchema =
    R"({"tables":[{"tableName":"messages",)"
    R"("indexes":[{"indexDescriptor":"by_channel","fields":["channel","n"]}],)"
    R"("documentType":{"type":"object","value":{)"
    R"("channel":{"fieldType":{"type":"string"},"optional":false},)"
    R"("n":{"fieldType":{"type":"bigint"},"optional":false},)"
    R"("body":{"fieldType":{"type":"string"},"optional":true}}}}],)"
    R"("schemaValidation":true})";

common::types::IndexName by_channel() {
  return common::types::IndexName::create(value::TableName::from_str("messages"), "by_channel");
}

value::QuorvaObject message(std::optional<QuorvaValue> channel, int64_t n,
                            std::optional<std::string> body = std::nullopt) {
  value::FieldMap m;
  if (channel) m.insert_or_assign(value::FieldName::from_str("channel"), *channel);
  m.insert_or_assign(value::FieldName::from_str("n"), QuorvaValue::int64(n));
  if (body) m.insert_or_assign(value::FieldName::from_str("body"), QuorvaValue::string(*body));
  return value::QuorvaObject::try_from(std::move(m));
}
value::QuorvaObject message(const std::string& channel, int64_t n,
                            std::optional<std::string> body = std::nullopt) {
  return message(QuorvaValue::string(channel), n, std::move(body));
}

std::string text_field(const common::document::ResolvedDocument& doc, std::string_view name) {
  const QuorvaValue* v = doc.value().get(name);
  return v != nullptr && v->as_string() != nullptr ? v->as_string()->to_string() : "<none>";
}

// One document as a query returns it, with the timestamp of the commit that wrote it.
struct Row {
  common::document::ResolvedDocument doc;
  common::types::WriteTimestamp ts;
  // The document's whole stored value (ids and creation time included) and its commit timestamp.
  std::string display() const {
    return value::json_serialize(doc.value()) + " @" + ts.debug_string();
  }
};

// The `by_channel` range of one channel (every channel when none), numbers above `after` when
// given, in `order`.
common::query::Query channel_range(std::optional<std::string> channel, Order order,
                                   std::optional<int64_t> after = std::nullopt) {
  std::vector<IndexRangeExpression> bounds;
  if (channel) {
    bounds.push_back(IndexRangeExpression::eq(value::FieldPath::from_str("channel"),
                                              MaybeValue(QuorvaValue::string(*channel))));
  }
  if (after) {
    bounds.push_back(IndexRangeExpression::gt(value::FieldPath::from_str("n"),
                                              MaybeValue(QuorvaValue::int64(*after))));
  }
  return common::query::Query::index_range(
      common::query::IndexRange{by_channel(), std::move(bounds), order});
}

runtime::Future<std::vector<Row>> run_query(Transaction& tx, common::query::Query q) {
  query::ResolvedQuery rq = query::ResolvedQuery::new_bounded(
      tx, kGlobal, std::move(q), query::QueryPaging::unpaged(), std::nullopt,
      bootstrap_model::TableFilter::ExcludePrivateSystemTables);
  std::vector<Row> out;
  while (true) {
    auto next = co_await rq.next_with_ts(tx, std::nullopt);
    if (!next.has_value()) co_return out;
    out.push_back(Row{std::move(next->first), next->second});
  }
}

std::vector<std::pair<std::string, int64_t>> keys_of(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const Row& r : rows) out.emplace_back(text_field(r.doc, "channel"), int_field(r.doc, "n"));
  return out;
}

runtime::Future<void> subscribe_and_record(Database db, Token token,
                                           std::optional<std::optional<Timestamp>>* out) {
  *out = co_await db.subscribe_and_wait_for_invalidation(std::move(token));
}

// The table's index, then its schema pushed and made active (the index exists before any
// document, so it needs no backfill).
runtime::Future<void> create_messages(Database db) {
  Transaction tx = co_await db.begin_system();
  std::vector<value::FieldPath> fields{value::FieldPath::from_str("channel"),
                                       value::FieldPath::from_str("n")};
  common::bootstrap_model::DeveloperIndexMetadata index{
      by_channel(), bootstrap_model::enabled_database_index_config(
                        common::types::IndexedFields::try_from(std::move(fields)))};
  co_await bootstrap_model::IndexModel(tx).add_application_index(kGlobal, std::move(index));
  const char* index_source = "add_index";
  co_await db.commit_with_write_source(std::move(tx), index_source);

  Transaction push = co_await db.begin_system();
  bootstrap_model::SchemaModel schemas(push, kGlobal);
  auto submitted =
      co_await schemas.submit_pending(common::schemas::DatabaseSchema::json_deserialize(kSchema));
  co_await schemas.mark_validated(submitted.first);
  std::optional<ResolvedDocumentId> id = submitted.first;
  co_await schemas.apply(id);
  const char* schema_source = "push_schema";
  co_await db.commit_with_write_source(std::move(push), schema_source);
}

// The database open on the test's store, with the checks both processes make.
class WholeLayer {
 public:
  explicit WholeLayer(const StoreLocation& location) : od_(open_database(location)) {}
  ~WholeLayer() { od_.close(); }

  template <typename T>
  T run(runtime::Future<T> f) {
    return od_.run(std::move(f));
  }
  Database& db() { return *od_.db; }
  Transaction begin() { return run(db().begin_system()); }
  Timestamp commit(Transaction tx, const char* source) {
    return run(db().commit_with_write_source(std::move(tx), source));
  }
  std::vector<Row> query(common::query::Query q) {
    Transaction tx = begin();
    return run(run_query(tx, std::move(q)));
  }
  std::vector<Row> everything() { return query(channel_range(std::nullopt, Order::Asc)); }

  // The active schema, as its JSON text.
  std::optional<std::string> active_schema() {
    Transaction tx = begin();
    auto active = bootstrap_model::SchemaModel(tx, kGlobal).get_by_state(SchemaState::active());
    if (!active.has_value()) return std::nullopt;
    return active->second->json_serialize();
  }

  // The index is enabled and the schema asks for nothing to be added or dropped.
  void expect_index_matches_schema() {
    Transaction tx = begin();
    bootstrap_model::IndexModel indexes(tx);
    auto enabled = indexes.enabled_index_metadata(kGlobal, by_channel());
    ASSERT_TRUE(enabled.has_value());
    EXPECT_TRUE(bootstrap_model::is_enabled(enabled->value().config));
    const auto schema = common::schemas::DatabaseSchema::json_deserialize(kSchema);
    bootstrap_model::IndexDiff diff = indexes.get_full_index_diff(kGlobal, &schema);
    EXPECT_TRUE(diff.added.empty());
    EXPECT_TRUE(diff.dropped.empty());
    EXPECT_EQ(diff.identical.size(), 1u);
  }

  // A document that breaks the schema is refused.
  void expect_schema_enforced() {
    Transaction tx = begin();
    try {
      run(insert_doc(tx, "messages", message(QuorvaValue::int64(7), 1)));
      ADD_FAILURE() << "a document breaking the schema was accepted";
    } catch (const errors::Error& e) {
      const errors::ErrorMetadata* md = errors::find_metadata(e);
      ASSERT_NE(md, nullptr) << e.chain();
      EXPECT_EQ(md->short_msg.str(), "SchemaEnforcementError");
    }
  }

  // Subscribes `token` and checks that a commit that does not overlap its reads leaves it waiting
  // and that `overlap` (which must) ends it with exactly that commit's timestamp.
  template <typename NonOverlap, typename Overlap>
  void expect_invalidated_only_by_overlap(Token token, NonOverlap non_overlap, Overlap overlap) {
    std::optional<std::optional<Timestamp>> invalidated;
    auto task =
        od_.rt->spawn("subscriber", subscribe_and_record(db(), std::move(token), &invalidated));
    const Timestamp quiet = non_overlap();
    run(db().wait_for_write_ts(quiet));
    // The subscription workers see commits after they are published: give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(task->is_finished()) << "invalidated by a write outside the read set";
    const Timestamp hit = overlap();
    run(task->join());
    ASSERT_TRUE(invalidated.has_value());
    EXPECT_EQ(*invalidated, std::optional<Timestamp>(hit));
  }

 private:
  OpenDatabase od_;
};

// ---- the child: everything up to the restart ----------------------------------------------------

class WritePhase : public ::testing::Test {
 public:
  void TestBody() override {
    WholeLayer layer(StoreLocation::decode(std::getenv(kStoreEnv)));
    layer.run(create_messages(layer.db()));
    EXPECT_EQ(layer.active_schema(),
              common::schemas::DatabaseSchema::json_deserialize(kSchema).json_serialize());
    layer.expect_index_matches_schema();

    // Inserts.
    std::map<std::string, ResolvedDocumentId> ids;
    {
      Transaction tx = layer.begin();
      for (int64_t n = 1; n <= 5; ++n) {
        ids.insert_or_assign(
            "a" + std::to_string(n),
            layer.run(insert_doc(tx, "messages", message("a", n, "a" + std::to_string(n)))));
      }
      for (int64_t n = 1; n <= 3; ++n) {
        ids.insert_or_assign("b" + std::to_string(n),
                             layer.run(insert_doc(tx, "messages", message("b", n))));
      }
      layer.commit(std::move(tx), "insert");
    }
    layer.expect_schema_enforced();

    // Queries by the index: one channel in order, a range of it backwards.
    using K = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(keys_of(layer.query(channel_range("a", Order::Asc))),
              (K{{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}}));
    EXPECT_EQ(keys_of(layer.query(channel_range("a", Order::Desc, 2))),
              (K{{"a", 5}, {"a", 4}, {"a", 3}}));
    EXPECT_EQ(keys_of(layer.query(channel_range("b", Order::Asc))),
              (K{{"b", 1}, {"b", 2}, {"b", 3}}));

    // A patch and a delete.
    {
      Transaction tx = layer.begin();
      layer.run(tx.patch_inner(ids.at("a2"), PatchValue::from_object(message("a", 2, "edited"))));
      layer.run(tx.delete_inner(ids.at("a3")));
      layer.commit(std::move(tx), "patch_and_delete");
    }
    std::vector<Row> a = layer.query(channel_range("a", Order::Asc));
    EXPECT_EQ(keys_of(a), (K{{"a", 1}, {"a", 2}, {"a", 4}, {"a", 5}}));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(text_field(a[1].doc, "body"), "edited");
    EXPECT_EQ(a[1].doc.id(), ids.at("a2"));

    // A read set over channel "a": writes to channel "b" leave it; a new document in "a" (a
    // phantom inside the range) ends it.
    {
      Transaction reader = layer.begin();
      layer.run(run_query(reader, channel_range("a", Order::Asc)));
      layer.expect_invalidated_only_by_overlap(
          std::move(reader).into_token(),
          [&] {
            Transaction tx = layer.begin();
            layer.run(insert_doc(tx, "messages", message("b", 4)));
            layer.run(tx.patch_inner(ids.at("b1"), PatchValue::from_object(message("b", 1, "b1"))));
            return layer.commit(std::move(tx), "channel_b");
          },
          [&] {
            Transaction tx = layer.begin();
            layer.run(insert_doc(tx, "messages", message("a", 6)));
            return layer.commit(std::move(tx), "channel_a");
          });
    }
    // A read of one document: a write to another document of its table and channel leaves it; a
    // write to the document ends it.
    {
      Transaction reader = layer.begin();
      ASSERT_TRUE(layer.run(reader.get(ids.at("a1"))).has_value());
      layer.expect_invalidated_only_by_overlap(
          std::move(reader).into_token(),
          [&] {
            Transaction tx = layer.begin();
            layer.run(
                tx.patch_inner(ids.at("a4"), PatchValue::from_object(message("a", 4, "four"))));
            return layer.commit(std::move(tx), "neighbour");
          },
          [&] {
            Transaction tx = layer.begin();
            layer.run(
                tx.patch_inner(ids.at("a1"), PatchValue::from_object(message("a", 1, "touched"))));
            return layer.commit(std::move(tx), "same_document");
          });
    }

    // What is left, for the parent to find again.
    report("deleted " + ids.at("a3").display());
    for (const Row& r : layer.everything()) report("row " + r.display());
    report("end");
  }
};

const bool kWritePhaseRegistered = [] {
  if (std::getenv(kStoreEnv) == nullptr) return false;
  ::testing::RegisterTest("WholeLayerChild", "WritePhase", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new WritePhase; });
  return true;
}();

// ---- the parent: the restart ----------------------------------------------------------------

class WholeLayerTest : public ::testing::TestWithParam<Driver> {};

TEST_P(WholeLayerTest, EverythingIsAsItWasAfterARestart) {
  TempDir dir;
  const StoreLocation location = new_store(GetParam(), dir);

  std::string deleted;
  std::vector<std::string> rows;
  {
    ChildProcess child("WholeLayerChild.WritePhase",
                       {std::string(kStoreEnv) + "=" + location.encode()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool ended = false;
    while (auto line = child.read_line(deadline)) {
      if (*line == "end") {
        ended = true;
      } else if (line->rfind("deleted ", 0) == 0) {
        deleted = line->substr(8);
      } else if (line->rfind("row ", 0) == 0) {
        rows.push_back(line->substr(4));
      }
    }
    child.kill();  // (only when it overran the deadline)
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the first process failed (status " << status << "): see its output above";
    ASSERT_TRUE(ended);
  }
  ASSERT_EQ(rows.size(), 9u);

  WholeLayer layer(location);
  // Every document as the first process left it: ids, creation times, values, commit timestamps.
  std::vector<Row> now = layer.everything();
  std::vector<std::string> shown;
  for (const Row& r : now) shown.push_back(r.display());
  EXPECT_EQ(shown, rows);
  using K = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(keys_of(now), (K{{"a", 1},
                             {"a", 2},
                             {"a", 4},
                             {"a", 5},
                             {"a", 6},
                             {"b", 1},
                             {"b", 2},
                             {"b", 3},
                             {"b", 4}}));
  std::map<std::pair<std::string, int64_t>, std::string> bodies;
  for (const Row& r : now) {
    bodies[{text_field(r.doc, "channel"), int_field(r.doc, "n")}] = text_field(r.doc, "body");
  }
  EXPECT_EQ(bodies[std::make_pair(std::string("a"), int64_t{1})], "touched");
  EXPECT_EQ(bodies[std::make_pair(std::string("a"), int64_t{2})], "edited");
  EXPECT_EQ(bodies[std::make_pair(std::string("a"), int64_t{4})], "four");
  EXPECT_EQ(bodies[std::make_pair(std::string("b"), int64_t{1})], "b1");
  EXPECT_EQ(bodies[std::make_pair(std::string("b"), int64_t{2})], "<none>");

  // The deleted document stays deleted, and the table's own `by_id` index agrees with `by_channel`
  // (the counts of a reloaded store wait for the table summaries, which this layer does not build).
  EXPECT_TRUE(layer
                  .query(common::query::Query::get(value::TableName::from_str("messages"),
                                                   value::DeveloperDocumentId::from_str(deleted)))
                  .empty());
  std::set<std::string> by_index, by_id;
  for (const Row& r : now) by_index.insert(r.display());
  for (const Row& r : layer.query(common::query::Query::full_table_scan(
           value::TableName::from_str("messages"), Order::Asc))) {
    by_id.insert(r.display());
  }
  EXPECT_EQ(by_id, by_index);

  // The index and the schema survived, and the schema is still enforced.
  EXPECT_EQ(layer.active_schema(),
            common::schemas::DatabaseSchema::json_deserialize(kSchema).json_serialize());
  layer.expect_index_matches_schema();
  layer.expect_schema_enforced();

  // The reloaded store takes commits, and its subscriptions work.
  Transaction reader = layer.begin();
  layer.run(run_query(reader, channel_range("b", Order::Asc, 3)));
  layer.expect_invalidated_only_by_overlap(
      std::move(reader).into_token(),
      [&] {
        Transaction tx = layer.begin();
        layer.run(insert_doc(tx, "messages", message("a", 7)));
        return layer.commit(std::move(tx), "after_restart_a");
      },
      [&] {
        Transaction tx = layer.begin();
        layer.run(insert_doc(tx, "messages", message("b", 5)));
        return layer.commit(std::move(tx), "after_restart_b");
      });
  EXPECT_EQ(keys_of(layer.query(channel_range("b", Order::Asc, 3))), (K{{"b", 4}, {"b", 5}}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, WholeLayerTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres, Driver::Mysql),
                         [](const auto& info) { return driver_name(info.param); });

}  // namespace whole_layer_test
}  // namespace
}  // namespace quorva::database::testing
