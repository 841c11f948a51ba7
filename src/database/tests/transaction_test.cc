// Transactions over a real SQLite store: lifecycle and nesting, document reads and writes, the
// in-memory index size check, snapshot-query clones, snooping and the system-table operations.
#include "database/transaction.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/persistence/repeatable.h"
#include "database/system_tables.h"
#include "database/tests/snapshot_test_util.h"
#include "errors/testing.h"

namespace quorva::database {
namespace {
namespace transaction_test {

namespace bm = common::bootstrap_model;
namespace cp = common::persistence;
using common::document::CreationTime;
using common::document::PackedDocument;
using common::document::PendingDocument;
using common::document::PendingDocumentUpdate;
using common::document::ResolvedDocument;
using common::types::WriteTimestamp;
using errors::testing::catch_error;
using errors::testing::Caught;
using testing::Store;
using testing::World;
using value::QuorvaValue;

value::QuorvaObject obj(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

class TransactionTest : public ::testing::Test {
 protected:
  World world;
  Store store;
  std::shared_ptr<runtime::TestRuntime> tx_rt = runtime::TestRuntime::make(11);
  Snapshot snapshot = [this] {
    testing::seed(store, world);
    return store.load(1, world.globals());
  }();
  uint64_t ts = 1;
  // Two committed user documents.
  ResolvedDocument alice = world.doc(world.users, 1, obj({{"name", QuorvaValue::string("alice")}}));
  ResolvedDocument bob = world.doc(world.users, 2, obj({{"name", QuorvaValue::string("bob")}}));

  void SetUp() override {
    testing::commit(store, snapshot, testing::insert(alice), ++ts);
    testing::commit(store, snapshot, testing::insert(bob), ++ts);
  }

  Transaction begin(Identity identity = Identity::system(),
                    std::optional<TableCountMap> counts = std::nullopt) {
    auto at =
        common::types::RepeatableTimestamp::new_validated(sync_types::Timestamp::from_u64(ts));
    cp::RepeatablePersistence repeatable(store.reader(), at,
                                         std::make_shared<cp::NoopRetentionValidator>());
    auto reader = std::make_shared<cp::PersistenceSnapshot>(repeatable.read_snapshot(at));
    indexing::InMemoryIndexesPtr in_memory = snapshot.in_memory_indexes;
    if (in_memory == nullptr) in_memory = std::make_shared<indexing::NoInMemoryIndexes>();
    indexing::DatabaseIndexSnapshot index_snapshot(snapshot.index_registry, std::move(in_memory),
                                                   snapshot.table_mapping(), std::move(reader),
                                                   std::nullopt, std::nullopt);
    TransactionIndex index(snapshot.index_registry, std::move(index_snapshot),
                           std::make_shared<SearchNotEnabled>());
    return Transaction(std::move(identity), TransactionIdGenerator::make(*tx_rt), std::move(index),
                       snapshot.table_registry, snapshot.schema_registry,
                       snapshot.component_registry,
                       std::make_shared<const TableCountsSnapshot>(std::move(counts)),
                       CreationTime::try_from(5000.0), tx_rt, nullptr,
                       common::virtual_system_mapping::VirtualSystemMapping());
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return store.run(std::move(f));
  }

  PendingDocument new_user(Transaction& tx, value::QuorvaObject object) {
    value::ResolvedDocumentId id =
        tx.id_generator().generate_resolved({world.users, world.number(world.users)});
    return PendingDocument::make(id, tx.take_next_creation_time(),
                                 value::PendingValue(QuorvaValue(std::move(object))));
  }

  // Whether the transaction's reads would conflict with a write of `doc`.
  static bool read_covers(const Transaction& tx, const ResolvedDocument& doc) {
    return tx.reads().read_set().overlaps_document(PackedDocument::pack(doc)).has_value();
  }
};

// ---- nesting ----

// A failed nested call's writes vanish but its reads stay (a later write to what it read still
// conflicts), and the limits go back to those from before it.
TEST_F(TransactionTest, RolledBackSubtransactionKeepsReadsDropsWritesRestoresLimits) {
  Transaction tx = begin();
  const TransactionLimits outer = tx.limits();
  NestedTransactionToken token = tx.begin_subtransaction();
  TransactionLimits budget = outer;
  budget.documentsRead = 5;
  tx.set_limits(TransactionLimits::from_budget(budget, tx.usage_so_far(), outer));
  EXPECT_EQ(tx.limits().documentsRead, 5u);

  ASSERT_TRUE(run(tx.get(alice.id())).has_value());
  PendingDocument carol = new_user(tx, obj({{"name", QuorvaValue::string("carol")}}));
  value::ResolvedDocumentId carol_id = run(tx.insert_pending_document(carol));
  EXPECT_TRUE(run(tx.get_with_ts(carol_id)).has_value());

  tx.rollback_subtransaction(token);
  EXPECT_FALSE(tx.is_nested());
  EXPECT_TRUE(tx.writes().is_empty());
  EXPECT_EQ(tx.limits(), outer);
  EXPECT_FALSE(run(tx.get(carol_id)).has_value());
  EXPECT_TRUE(read_covers(tx, alice));
  EXPECT_FALSE(read_covers(tx, bob));
  // Statistics are not nested either: the insert stays counted.
  EXPECT_EQ(tx.stats().at(world.users).rows_created, 1u);
  EXPECT_EQ(tx.table_count_deltas().at(world.users), 1);
  // The insert is gone from the index view too: the transaction can finalize with no writes.
  FinalTransaction final_tx = std::move(tx).finalize();
  EXPECT_TRUE(final_tx.is_readonly());
}

TEST_F(TransactionTest, CommittedSubtransactionKeepsWritesAndRestoresLimits) {
  Transaction tx = begin();
  const TransactionLimits outer = tx.limits();
  NestedTransactionToken token = tx.begin_subtransaction();
  TransactionLimits budget = outer;
  budget.documentsWritten = 3;
  tx.set_limits(TransactionLimits::from_budget(budget, tx.usage_so_far(), outer));
  EXPECT_EQ(tx.limits().documentsWritten, 3u);
  value::ResolvedDocumentId id =
      run(tx.insert_pending_document(new_user(tx, obj({{"name", QuorvaValue::string("c")}}))));
  tx.commit_subtransaction(token);
  EXPECT_EQ(tx.limits(), outer);
  EXPECT_TRUE(run(tx.get(id)).has_value());
  FinalTransaction final_tx = std::move(tx).finalize();
  EXPECT_EQ(final_tx.writes.updates().size(), 1u);
  EXPECT_NE(final_tx.writes.get(id), nullptr);
}

TEST_F(TransactionTest, NestingMisuse) {
  {
    Transaction tx = begin();
    NestedTransactionToken outer = tx.begin_subtransaction();
    NestedTransactionToken inner = tx.begin_subtransaction();
    EXPECT_EQ(catch_error([&] { tx.commit_subtransaction(outer); }).message,
              "Mismatched nested transaction token 1 != 2");
    EXPECT_EQ(catch_error([&] { tx.rollback_subtransaction(outer); }).message,
              "Mismatched nested transaction token 1 != 2");
    tx.rollback_subtransaction(inner);
    tx.commit_subtransaction(outer);
    // Closing the same level twice: the depths now disagree.
    EXPECT_EQ(catch_error([&] { tx.commit_subtransaction(outer); }).message,
              "Mismatched nested transaction token 1 != 0");
    std::move(tx).finalize();
  }
  {
    Transaction tx = begin();
    tx.begin_subtransaction();
    EXPECT_EQ(catch_error([&] { std::move(tx).finalize(); }).message,
              "Nested transaction in progress");
  }
  {
    Transaction tx = begin();
    tx.begin_subtransaction();
    EXPECT_EQ(catch_error([&] { std::move(tx).into_token_and_index_cache(); }).message,
              "Nested transaction in progress");
  }
  {
    Transaction tx = begin();
    tx.begin_subtransaction();
    EXPECT_EQ(catch_error([&] { tx.merge_writes({}); }).message, "Nested transaction in progress");
  }
}

// ---- ends ----

TEST_F(TransactionTest, TokensOnlyFromReadOnlyTransactions) {
  {
    Transaction tx = begin();
    value::ResolvedDocumentId id =
        run(tx.insert_pending_document(new_user(tx, obj({{"name", QuorvaValue::string("x")}}))));
    run(tx.delete_inner(id));
    EXPECT_EQ(tx.table_count_deltas().at(world.users), 0);
    EXPECT_EQ(tx.stats().at(world.users).rows_created, 1u);
    EXPECT_EQ(tx.stats().at(world.users).rows_deleted, 1u);
    EXPECT_EQ(tx.stats().at(world.users).rows_written, 2u);
    EXPECT_EQ(catch_error([&] { std::move(tx).into_token(); }).message,
              "Transaction isn't readonly");
  }
  {
    Transaction tx = begin();
    run(tx.get(alice.id()));
    Token token = std::move(tx).into_token();
    EXPECT_EQ(token.ts(), sync_types::Timestamp::from_u64(ts));
    EXPECT_TRUE(token.reads()->overlaps_document(PackedDocument::pack(alice)).has_value());
  }
  {
    Transaction tx = begin();
    run(tx.get(alice.id()));
    TokenAndIndexCache out = std::move(tx).into_token_and_index_cache();
    EXPECT_EQ(out.begin_timestamp.ts(), sync_types::Timestamp::from_u64(ts));
    EXPECT_TRUE(out.token.reads()->overlaps_document(PackedDocument::pack(alice)).has_value());
  }
}

TEST_F(TransactionTest, TakeStatsNamesTablesAndEmpties) {
  Transaction tx = begin();
  run(tx.get(alice.id()));
  value::TabletId unknown = testing::tablet_id(0x77);
  tx.apply_function_runner_tx(tx.begin_timestamp(), TransactionReadSet(), {},
                              {{world.users, 2}, {unknown, 5}});
  auto stats = tx.take_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at(value::TableName::from_str("users")).rows_read, 3u);
  EXPECT_EQ(stats.at(value::TableName::from_str("_unknown")).rows_read, 5u);
  EXPECT_TRUE(tx.take_stats().empty());
}

TEST_F(TransactionTest, BiggestDocumentWrites) {
  Transaction tx = begin();
  run(tx.delete_inner(alice.id()));
  EXPECT_FALSE(tx.biggest_document_writes().has_value());
  PendingDocument a = new_user(tx, obj({{"n", QuorvaValue::string("aa")}}));
  PendingDocument b = new_user(tx, obj({{"n", QuorvaValue::string("bb")}}));
  run(tx.insert_pending_document(a));
  run(tx.insert_pending_document(b));
  auto biggest = tx.biggest_document_writes();
  ASSERT_TRUE(biggest.has_value());
  const value::ResolvedDocumentId first = std::min(a.id(), b.id());
  EXPECT_EQ(biggest->max_size.first, first);
  EXPECT_EQ(biggest->max_nesting.first, first);
  PendingDocument big = new_user(tx, obj({{"n", QuorvaValue::string(std::string(100, 'x'))}}));
  run(tx.insert_pending_document(big));
  EXPECT_EQ(tx.biggest_document_writes()->max_size.first, big.id());
}

// ---- the in-memory index size check ----

TEST_F(TransactionTest, OversizedSearchIndexBlocksOnlyWritesToItsTable) {
  const uint64_t limit = 104857600;
  const indexing::Index* users_by_id =
      snapshot.index_registry.get_enabled(common::types::TabletIndexName::by_id(world.users));
  ASSERT_NE(users_by_id, nullptr);
  const IndexSizes at_limit = {{users_by_id->id(), limit}};
  const common::types::IndexId unknown(testing::internal_id(9, 9));

  Transaction writer = begin();
  run(writer.insert_pending_document(new_user(writer, obj({}))));
  FinalTransaction writes_users = std::move(writer).finalize();
  SearchFlusherWakeSignals wake;
  Caught refused = catch_error([&] {
    writes_users.validate_memory_index_sizes(snapshot.index_registry, at_limit, {}, &wake);
  });
  EXPECT_EQ(refused.tag, "TextIndexTooLarge");
  EXPECT_NE(refused.message.find("Too many writes to users.by_id."), std::string::npos);
  EXPECT_EQ(catch_error([&] {
              writes_users.validate_memory_index_sizes(snapshot.index_registry, {}, at_limit,
                                                       nullptr);
            }).tag,
            "VectorIndexTooLarge");
  // One byte below the limit passes; so does an index the registry no longer knows, which cannot
  // belong to a table being written.
  writes_users.validate_memory_index_sizes(
      snapshot.index_registry, {{users_by_id->id(), limit - 1}, {unknown, limit * 2}}, {}, &wake);
  EXPECT_GE(wake.text().wake_counter(), 1u);

  Transaction reader = begin();
  run(reader.get(alice.id()));
  FinalTransaction reads_only = std::move(reader).finalize();
  reads_only.validate_memory_index_sizes(snapshot.index_registry, at_limit, at_limit, &wake);
}

// ---- reads ----

TEST_F(TransactionTest, GetRecordsTheKeyAndCountsRows) {
  Transaction tx = begin();
  ResolvedDocument missing = world.doc(world.users, 99, obj({}));
  EXPECT_FALSE(run(tx.get(missing.id())).has_value());
  EXPECT_TRUE(read_covers(tx, missing));
  EXPECT_FALSE(read_covers(tx, alice));
  EXPECT_EQ(tx.stats().at(world.users).rows_read, 1u);
  EXPECT_EQ(tx.reads().num_intervals(), 1u);

  // A tablet the mapping does not know: nothing read, nothing counted.
  value::ResolvedDocumentId nowhere{testing::tablet_id(0x55), missing.id().developer_id};
  const uint64_t intervals = tx.reads().num_intervals();
  EXPECT_FALSE(run(tx.get(nowhere)).has_value());
  EXPECT_EQ(tx.reads().num_intervals(), intervals);
  EXPECT_EQ(tx.stats().count(nowhere.tablet_id), 0u);

  auto found = run(tx.get_with_ts(alice.id()));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, alice);
  EXPECT_EQ(found->second, WriteTimestamp::committed(sync_types::Timestamp::from_u64(2)));
  EXPECT_EQ(tx.reads().user_size().documents, 1u);

  // Own writes read back as Pending; own deletes are gone.
  value::ResolvedDocumentId id =
      run(tx.insert_pending_document(new_user(tx, obj({{"name", QuorvaValue::string("n")}}))));
  EXPECT_EQ(run(tx.get_with_ts(id))->second, WriteTimestamp::pending());
  run(tx.delete_inner(bob.id()));
  EXPECT_FALSE(run(tx.get(bob.id())).has_value());
}

TEST_F(TransactionTest, CountAddsOwnChanges) {
  TableCountMap counts;
  counts.insert(world.users, 2);
  Transaction tx = begin(Identity::system(), counts);
  const auto users = value::TableName::from_str("users");
  EXPECT_EQ(run(tx.count(value::TableNamespace::global(), value::TableName::from_str("nope"))), 0u);
  run(tx.insert_pending_document(new_user(tx, obj({}))));
  run(tx.insert_pending_document(new_user(tx, obj({}))));
  run(tx.delete_inner(alice.id()));
  EXPECT_EQ(run(tx.count(value::TableNamespace::global(), users)), 3u);
  // Any write to the table now conflicts with the count.
  EXPECT_TRUE(read_covers(tx, world.doc(world.users, 500, obj({}))));

  Transaction without_counts = begin();
  EXPECT_EQ(run(without_counts.count(value::TableNamespace::global(), users)), std::nullopt);

  // Deltas the snapshot's count cannot absorb are refused, not wrapped.
  TableCountMap zero;
  zero.insert(world.users, 0);
  Transaction underflow = begin(Identity::system(), zero);
  run(underflow.delete_inner(alice.id()));
  EXPECT_EQ(
      catch_error([&] { run(underflow.count(value::TableNamespace::global(), users)); }).message,
      "Count underflow");
}

TEST_F(TransactionTest, ResolveIdv6AndOldPendingDocument) {
  Transaction tx = begin();
  EXPECT_EQ(tx.resolve_idv6(alice.developer_id(), value::TableNamespace::global(), true), "users");
  ResolvedDocument schema = world.schema_doc(1, bm::SchemaState::active(), "{}");
  EXPECT_EQ(tx.resolve_idv6(schema.developer_id(), value::TableNamespace::global(), false),
            "_schemas");
  Caught hidden = catch_error(
      [&] { tx.resolve_idv6(schema.developer_id(), value::TableNamespace::global(), true); });
  EXPECT_EQ(hidden.message,
            fmt::format("Table for ID \"{}\" not found", schema.developer_id().encode()));
  EXPECT_FALSE(hidden.tag.has_value());

  EXPECT_EQ(catch_error([&] { tx.old_pending_document(alice, WriteTimestamp::pending()); }).message,
            "Old document timestamp is Pending, but there is no pending write");
  PendingDocument committed =
      tx.old_pending_document(alice, WriteTimestamp::committed(sync_types::Timestamp::from_u64(2)));
  EXPECT_EQ(committed.to_document_with_max_commit_ts().get(), alice);
}

TEST_F(TransactionTest, HashIndexIntervalIsStableAndRefusesPendingWrites) {
  const auto by_id = common::types::TabletIndexName::by_id(world.users);
  const auto users = value::TableName::from_str("users");
  Transaction a = begin();
  Transaction b = begin();
  auto ha = run(a.hash_index_interval_no_deps(by_id, users, common::interval::IntervalSet::all()));
  auto hb = run(b.hash_index_interval_no_deps(by_id, users, common::interval::IntervalSet::all()));
  ASSERT_TRUE(ha.has_value());
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(a.reads().num_intervals(), 0u);

  run(b.replace_inner(alice.id(), obj({{"name", QuorvaValue::string("alicia")}})));
  EXPECT_EQ(run(b.hash_index_interval_no_deps(by_id, users, common::interval::IntervalSet::all())),
            std::nullopt);

  // A committed rewrite changes the fingerprint.
  ResolvedDocument alicia = world.doc(world.users, 1, obj({{"name", QuorvaValue::string("x")}}));
  testing::commit(store, snapshot, testing::replace(alice, alicia), ++ts);
  Transaction c = begin();
  EXPECT_NE(run(c.hash_index_interval_no_deps(by_id, users, common::interval::IntervalSet::all())),
            ha);
}

// ---- writes ----

// Without a registered check of the metadata model, user documents are still held to the active
// schema.
TEST_F(TransactionTest, InsertsAndReplacesFollowTheActiveSchema) {
  ResolvedDocument old_schema = world.schema_doc(1, bm::SchemaState::active(), R"({"tables":[]})");
  ResolvedDocument new_schema = world.schema_doc(
      1, bm::SchemaState::active(),
      R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":)"
      R"({"name":{"fieldType":{"type":"string"},"optional":false}}}}],"schemaValidation":true})");
  testing::commit(store, snapshot, testing::replace(old_schema, new_schema), ++ts);
  Transaction tx = begin();
  Caught refused = catch_error([&] { run(tx.insert_pending_document(new_user(tx, obj({})))); });
  EXPECT_EQ(refused.tag, "SchemaEnforcementError");
  EXPECT_TRUE(refused.bad_request);
  EXPECT_EQ(catch_error([&] {
              run(tx.replace_inner(alice.id(), obj({{"age", QuorvaValue::int64(1)}})));
            }).tag,
            "SchemaEnforcementError");
  EXPECT_TRUE(tx.writes().is_empty());
  run(tx.insert_pending_document(new_user(tx, obj({{"name", QuorvaValue::string("ok")}}))));
  EXPECT_EQ(tx.writes().updates().size(), 1u);

  // The small lookups of the same transaction.
  EXPECT_TRUE(tx.is_system(value::TableNamespace::global(), world.number(world.schemas)));
  EXPECT_FALSE(tx.is_system(value::TableNamespace::global(), world.number(world.users)));
  EXPECT_FALSE(tx.is_system(value::TableNamespace::global(), value::TableNumber::try_from(12345)));
  EXPECT_EQ(tx.component_path_for_tablet_id(world.users), ComponentPath::root());
  EXPECT_TRUE(
      tx.get_schema_by_state(value::TableNamespace::global(), SchemaState::active()).has_value());
  EXPECT_FALSE(
      tx.get_schema_by_state(value::TableNamespace::global(), SchemaState::pending()).has_value());
}

TEST_F(TransactionTest, WritesToMissingDocumentsAreBadRequests) {
  Transaction tx = begin();
  ResolvedDocument missing = world.doc(world.users, 42, obj({}));
  const std::string id_text = missing.id().display();
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"Delete on nonexistent document ID " + id_text, [&] { run(tx.delete_inner(missing.id())); }},
      {"Replace on nonexistent document ID " + id_text,
       [&] { run(tx.replace_inner(missing.id(), obj({}))); }},
      {"Update on nonexistent document ID " + id_text,
       [&] { run(tx.patch_inner(missing.id(), PatchValue::from_object(obj({})))); }},
  };
  for (const Case& c : cases) {
    Caught caught = catch_error(c.call);
    EXPECT_EQ(caught.message, c.message);
    EXPECT_EQ(caught.tag, "NonexistentDocument");
    EXPECT_TRUE(caught.bad_request);
  }
  EXPECT_TRUE(read_covers(tx, missing));
  EXPECT_TRUE(tx.writes().is_empty());
}

TEST_F(TransactionTest, UnchangedReplaceAndPatchWriteNothing) {
  Transaction tx = begin();
  PendingDocument same =
      run(tx.replace_inner(alice.id(), obj({{"name", QuorvaValue::string("alice")}})));
  EXPECT_EQ(same.to_document_with_max_commit_ts().get(), alice);
  run(tx.patch_inner(alice.id(),
                     PatchValue::from_object(obj({{"name", QuorvaValue::string("alice")}}))));
  EXPECT_TRUE(tx.writes().is_empty());
  EXPECT_EQ(tx.stats().at(world.users).rows_written, 0u);
  EXPECT_TRUE(tx.table_count_deltas().empty());

  // A patch of a document written earlier starts from its pending version.
  run(tx.patch_inner(alice.id(), PatchValue::from_object(obj({{"age", QuorvaValue::int64(3)}}))));
  PendingDocument both = run(tx.patch_inner(
      alice.id(), PatchValue::from_object(obj({{"city", QuorvaValue::string("c")}}))));
  const value::QuorvaObject& v = both.to_document_with_max_commit_ts()->value();
  EXPECT_NE(v.get("name"), nullptr);
  EXPECT_NE(v.get("age"), nullptr);
  EXPECT_NE(v.get("city"), nullptr);
  EXPECT_EQ(tx.writes().updates().size(), 1u);
  EXPECT_EQ(tx.writes().get(alice.id())->old_document->first, alice);
}

TEST_F(TransactionTest, OversizedUserDocumentIsRefusedAndChangesNothing) {
  Transaction tx = begin();
  PendingDocument huge =
      new_user(tx, obj({{"blob", QuorvaValue::string(std::string(1024 * 1024 + 10, 'x'))}}));
  Caught caught = catch_error([&] { run(tx.insert_pending_document(huge)); });
  EXPECT_EQ(caught.tag, "ValueTooLargeError");
  EXPECT_TRUE(tx.writes().is_empty());
  EXPECT_FALSE(run(tx.get(huge.id())).has_value());
  EXPECT_TRUE(tx.table_count_deltas().empty());
}

TEST_F(TransactionTest, MergeWrites) {
  Transaction runner = begin();
  PendingDocument merged_doc = PendingDocument::make(
      world.doc(world.users, 60, obj({})).id(), CreationTime::try_from(9000.0),
      value::PendingValue(QuorvaValue(obj({{"k", QuorvaValue::int64(1)}}))));
  run(runner.insert_pending_document(merged_doc));
  run(runner.delete_inner(bob.id()));
  std::vector<PendingDocumentUpdate> updates;
  for (const Update& u : runner.writes().coalesced_writes()) updates.push_back(*u);

  Transaction tx = begin();
  run(tx.delete_inner(bob.id()));
  // The delete of bob is already here, identical: it is preserved, not applied twice.
  tx.merge_writes(updates);
  EXPECT_EQ(tx.writes().updates().size(), 2u);
  EXPECT_EQ(tx.table_count_deltas().at(world.users), 0);
  // New documents after the merge are created after every merged one.
  EXPECT_GT(tx.next_creation_time().value(), 9000.0);

  Transaction conflicting = begin();
  run(conflicting.replace_inner(bob.id(), obj({{"name", QuorvaValue::string("robert")}})));
  EXPECT_EQ(catch_error([&] { conflicting.merge_writes(updates); }).message,
            fmt::format("Conflicting updates for document {}", bob.id().display()));

  Transaction other_ts = begin();
  const uint64_t intervals = other_ts.reads().num_intervals();
  TransactionReadSet reads;
  reads.record_indexed_derived(common::types::TabletIndexName::by_id(world.users),
                               common::types::IndexedFields::by_id(),
                               common::interval::Interval::all());
  EXPECT_EQ(catch_error([&] {
              other_ts.apply_function_runner_tx(common::types::RepeatableTimestamp::new_validated(
                                                    sync_types::Timestamp::from_u64(ts + 5)),
                                                reads, updates, {});
            }).message,
            "Timestamp mismatch");
  EXPECT_EQ(other_ts.reads().num_intervals(), intervals);
  EXPECT_FALSE(read_covers(other_ts, alice));
}

// ---- clones and snooping ----

TEST_F(TransactionTest, SnapshotQueryCloneIsIndependent) {
  Transaction tx = begin();
  run(tx.get(alice.id()));
  value::ResolvedDocumentId pending_id =
      run(tx.insert_pending_document(new_user(tx, obj({{"name", QuorvaValue::string("p")}}))));
  Transaction clone = tx.clone_for_snapshot_query();
  EXPECT_EQ(clone.reads().num_intervals(), 0u);
  EXPECT_TRUE(clone.writes().is_empty());
  EXPECT_EQ(clone.begin_timestamp().ts(), tx.begin_timestamp().ts());
  // The clone reads the snapshot without the origin's pending index writes.
  EXPECT_FALSE(run(clone.get(pending_id)).has_value());
  // Both go on making ids: never the same ones.
  std::set<value::ResolvedDocumentId> ids;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(
        ids.insert(tx.id_generator().generate_resolved({world.users, world.number(world.users)}))
            .second);
    EXPECT_TRUE(
        ids.insert(clone.id_generator().generate_resolved({world.users, world.number(world.users)}))
            .second);
  }
}

TEST_F(TransactionTest, SnoopSeparatesAndThenMergesReads) {
  Transaction tx = begin();
  run(tx.get(alice.id()));
  SnoopedTransaction snooped = SnoopedTransaction::start(std::move(tx));
  run(snooped.transaction.get(bob.id()));
  auto [back, snooped_reads] = std::move(snooped).finish_snoop();
  ReadSet only_snooped = std::move(snooped_reads).into_read_set();
  EXPECT_TRUE(only_snooped.overlaps_document(PackedDocument::pack(bob)).has_value());
  EXPECT_FALSE(only_snooped.overlaps_document(PackedDocument::pack(alice)).has_value());
  EXPECT_TRUE(read_covers(back, alice));
  EXPECT_TRUE(read_covers(back, bob));
}

// ---- system tables ----

class FakeModels final : public SystemTableModels {
 public:
  uint32_t next = 600;
  std::vector<std::string> calls;
  runtime::Future<value::TableNumber> next_system_table_number(Transaction&,
                                                               value::TableNamespace) override {
    calls.push_back("next");
    co_return value::TableNumber::try_from(next);
  }
  runtime::Future<value::ResolvedDocumentId> insert_table_metadata(
      Transaction&, value::QuorvaObject object) override {
    auto record = bm::TableMetadata::try_from_object(object);
    calls.push_back("insert " + record.number.display());
    co_return value::ResolvedDocumentId{
        testing::tablet_id(0x60),
        value::DeveloperDocumentId(record.number, testing::internal_id(1, 1))};
  }
  runtime::Future<void> add_system_index(Transaction&, value::TableNamespace,
                                         bm::DeveloperIndexMetadata index) override {
    calls.push_back("index " + index.name.display());
    co_return;
  }
};

TEST_F(TransactionTest, QuerySystemNeedsTheTable) {
  Transaction tx = begin();
  const auto index = common::types::IndexName::by_id(value::TableName::from_str("_modules"));
  Caught caught = catch_error([&] {
    system_table_for_query(tx, value::TableNamespace::global(),
                           value::TableName::from_str("_modules"), index);
  });
  EXPECT_EQ(caught.message, "Index _modules.by_id not present in Global");
  // The table-mapping dependency was recorded anyway.
  EXPECT_TRUE(read_covers(tx, world.table_doc(world.users, "users")));
  EXPECT_EQ(system_table_for_query(
                tx, value::TableNamespace::global(), value::TableName::from_str("_schemas"),
                common::types::IndexName::by_id(value::TableName::from_str("_schemas"))),
            world.schemas);
}

TEST_F(TransactionTest, CreateSystemTableNumbers) {
  const auto ns = value::TableNamespace::global();
  auto create = [&](Transaction& tx, FakeModels& models, std::string name,
                    std::optional<uint32_t> number) {
    std::optional<value::TableNumber> requested;
    if (number) requested = value::TableNumber::try_from(*number);
    return run(create_system_table(tx, models, ns, value::TableName::from_str(name), requested));
  };
  {
    Transaction user = begin(Identity::unknown());
    FakeModels models;
    EXPECT_EQ(catch_error([&] { create(user, models, "_schemas", std::nullopt); }).message,
              "Condition failed: `self.identity().is_system()`");
  }
  Transaction tx = begin();
  FakeModels models;
  EXPECT_EQ(catch_error([&] { create(tx, models, "plain", std::nullopt); }).message,
            "\"plain\" is not a valid system table name!");
  EXPECT_FALSE(create(tx, models, "_schemas", 5));
  EXPECT_TRUE(models.calls.empty());

  struct Case {
    std::optional<uint32_t> requested;
    uint32_t next;
    std::string outcome;  // the number inserted, or the error
  };
  // 532 is held by `_schemas`, so asking for it falls back to the next free number.
  std::vector<Case> cases = {
      {512, 0, "512"},
      {9999, 0, "9999"},
      {511, 0, "511 picked for system table _new is reserved for legacy tables"},
      {10000, 0, "10000 picked for system table _new is reserved for user tables"},
      {532, 700, "700"},
      {532, 10001, "10001 picked for system table _new is reserved for user tables"},
      {std::nullopt, 10005, "10005"},
  };
  for (const Case& c : cases) {
    FakeModels m;
    m.next = c.next;
    std::string outcome;
    Caught caught = catch_error([&] { EXPECT_TRUE(create(tx, m, "_new", c.requested)); });
    if (caught.thrown) {
      outcome = caught.message;
    } else {
      ASSERT_GE(m.calls.size(), 3u);
      outcome = m.calls[m.calls.size() - 3].substr(7);
      EXPECT_EQ(m.calls[m.calls.size() - 2], "index _new.by_id");
      EXPECT_EQ(m.calls.back(), "index _new.by_creation_time");
    }
    EXPECT_EQ(outcome, c.outcome) << (c.requested ? std::to_string(*c.requested) : "none");
  }
}

}  // namespace transaction_test
}  // namespace
}  // namespace quorva::database
