#include "database/writes.h"

#include <gtest/gtest.h>

#include "database/nested_writes.h"
#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace writes_test {

using common::document::PendingDocument;
using common::types::WriteTimestamp;
using namespace testing;  // NOLINT

TransactionLimits limits() { return TransactionLimits::defaults(); }

struct Fixture {
  BootstrapTableIds boot = bootstrap();
  TransactionReadSet reads;
  Writes writes;

  void write(const value::ResolvedDocumentId& id, std::optional<OldDocument> old,
             std::optional<PendingDocument> next, const TransactionLimits& l = limits(),
             bool is_system = false) {
    writes.update(boot, is_system, reads, id, std::move(old), std::move(next), l);
  }
  // What the transaction reads back of its own write.
  OldDocument read_back(const value::ResolvedDocumentId& id) {
    return {*writes.get(id)->new_document_with_max_commit_ts()->operator->(),
            WriteTimestamp::pending()};
  }
};

TEST(Writes, InsertReplaceDeleteCoalesce) {
  Fixture f;
  auto x = doc_id(0xA0, 7, 0x01);
  f.write(x, std::nullopt, pending(x, O({{"a", I(1)}})));
  f.write(x, f.read_back(x), pending(x, O({{"a", I(2)}})));
  f.write(x, f.read_back(x), std::nullopt);
  const auto* u = f.writes.get(x);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->old_document);
  EXPECT_FALSE(u->new_document);
  EXPECT_EQ(f.writes.user_size().documents, 3u);
  EXPECT_EQ(f.writes.generated_ids(), std::vector<value::ResolvedDocumentId>{x});

  // Even a deleted id may not be inserted again.
  Caught dup = catch_error([&] { f.write(x, std::nullopt, pending(x, O({}))); });
  EXPECT_EQ(dup.message, "Duplicate insert");
}

TEST(Writes, ReplaceTwiceKeepsTheCommittedOriginal) {
  Fixture f;
  auto x = doc_id(0xA0, 7, 0x02);
  auto committed = doc(x, O({{"v", I(0)}}));
  auto ts = sync_types::Timestamp::from_u64(50);
  f.write(x, OldDocument{committed, WriteTimestamp::committed(ts)}, pending(x, O({{"v", I(1)}})));
  f.write(x, f.read_back(x), pending(x, O({{"v", I(2)}})));
  const auto* u = f.writes.get(x);
  ASSERT_TRUE(u->old_document);
  EXPECT_EQ(u->old_document->first, committed);
  EXPECT_EQ(u->old_document->second, ts);
  EXPECT_EQ(*u->new_document, pending(x, O({{"v", I(2)}})));
  EXPECT_TRUE(f.writes.generated_ids().empty());

  // A second write that passes a committed old version, or a version that is not the pending one.
  Caught committed_again = catch_error([&] {
    f.write(x, OldDocument{doc(x, O({{"v", I(2)}})), WriteTimestamp::committed(ts)}, std::nullopt);
  });
  EXPECT_EQ(committed_again.message,
            "Inconsistent update: The new document's old update timestamp should be Pending but "
            "is Committed(Timestamp(50))");
  Caught mismatch = catch_error([&] {
    f.write(x, OldDocument{doc(x, O({{"v", I(9)}})), WriteTimestamp::pending()}, std::nullopt);
  });
  EXPECT_EQ(mismatch.message,
            "Inconsistent update: The old update's new document does not match the new "
            "document's old update");
  // A failed write leaves the update alone.
  EXPECT_EQ(*f.writes.get(x)->new_document, pending(x, O({{"v", I(2)}})));

  Fixture g;
  Caught orphan = catch_error([&] {
    g.write(x, OldDocument{committed, WriteTimestamp::pending()}, std::nullopt);
  });
  EXPECT_EQ(orphan.message, "Old document timestamp is Pending, but there is no pending write");
}

TEST(Writes, UserAndSystemLimits) {
  TransactionLimits l = limits();
  l.documentsWritten = 2;
  Fixture f;
  f.write(doc_id(0xA0, 7, 1), std::nullopt, pending(doc_id(0xA0, 7, 1), O({})), l);
  f.write(doc_id(0xA0, 7, 2), std::nullopt, pending(doc_id(0xA0, 7, 2), O({})), l);
  // System writes are not counted against the user limits.
  f.write(doc_id(0xA3, 9, 1), std::nullopt, pending(doc_id(0xA3, 9, 1), O({})), l, true);
  Caught many = catch_error(
      [&] { f.write(doc_id(0xA0, 7, 3), std::nullopt, pending(doc_id(0xA0, 7, 3), O({})), l); });
  EXPECT_EQ(many.tag, "TooManyWrites");
  EXPECT_EQ(error_code([&] {
              f.write(doc_id(0xA0, 7, 9), std::nullopt, pending(doc_id(0xA0, 7, 9), O({})), l);
            }),
            errors::ErrorCode::Kind::PaginationLimit);
  EXPECT_EQ(many.message, "Too many writes in a single function execution (limit: 2)");
  EXPECT_EQ(f.writes.user_size().documents, 4u);
  EXPECT_EQ(f.writes.system_size().documents, 1u);
  EXPECT_EQ(f.writes.get(doc_id(0xA0, 7, 3)), nullptr);

  auto x = doc_id(0xA0, 7, 4);
  auto doc_x = pending(x, O({{"s", S("abc")}}));
  const uint64_t size = doc_x.size_and_nesting().first;
  TransactionLimits b = limits();
  b.bytesWritten = size;
  Fixture g;
  g.write(x, std::nullopt, doc_x, b);  // exactly the limit
  Caught bytes = catch_error([&] { g.write(x, g.read_back(x), pending(x, O({})), b); });
  EXPECT_EQ(bytes.tag, "TooManyBytesWritten");
  EXPECT_EQ(error_code([&] { g.write(x, g.read_back(x), pending(x, O({})), b); }),
            errors::ErrorCode::Kind::PaginationLimit);
  EXPECT_EQ(
      bytes.message.rfind("Too many bytes written in a single function execution (limit: ", 0), 0u);
}

TEST(Writes, DependencyReads) {
  Fixture f;
  auto x = doc_id(0xA0, 7, 0x05);
  f.write(x, std::nullopt, pending(x, O({})));
  const auto& indexed = f.reads.read_set().indexed();
  // The id itself, the table's record and the table's index records.
  ASSERT_EQ(indexed.size(), 3u);
  EXPECT_TRUE(indexed.count(TabletIndexName::by_id(x.tablet_id)));
  EXPECT_TRUE(indexed.count(TabletIndexName::by_id(f.boot.tables_id.tablet_id)));
  auto by_table_id = TabletIndexName::create(f.boot.index_id, "by_table_id");
  ASSERT_TRUE(indexed.count(by_table_id));
  EXPECT_EQ(indexed.at(by_table_id).fields.len(), 1u);
  EXPECT_EQ(f.reads.num_intervals(), 0u);

  // The table's record: the `_tables` document whose internal id is the tablet id.
  auto record = doc_id(0x01, 1, 0xA0);
  auto packed = common::document::PackedDocument::pack(doc(record, O({})));
  auto conflict = f.reads.read_set().overlaps_document(packed);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->index, TabletIndexName::by_id(f.boot.tables_id.tablet_id));

  // Writes to the bootstrap tables read all of both.
  Fixture g;
  auto idx = doc_id(0x02, 2, 0x06);
  g.write(idx, std::nullopt, pending(idx, O({})), limits(), true);
  const auto& g_indexed = g.reads.read_set().indexed();
  EXPECT_TRUE(g_indexed.at(TabletIndexName::by_id(g.boot.tables_id.tablet_id)).intervals.is_all());
  EXPECT_TRUE(g_indexed.at(TabletIndexName::by_id(g.boot.index_id)).intervals.is_all());
}

TEST(Writes, NewIndexDocumentIds) {
  Fixture f;
  auto created = doc_id(0x02, 2, 0x01);
  f.write(created, std::nullopt, pending(created, O({})), limits(), true);
  EXPECT_EQ(f.writes.new_index_document_ids(), std::vector<value::ResolvedDocumentId>{created});
  f.write(created, f.read_back(created), std::nullopt, limits(), true);
  EXPECT_TRUE(f.writes.new_index_document_ids().empty());

  auto existing = doc_id(0x02, 2, 0x02);
  f.write(existing,
          OldDocument{doc(existing, O({})),
                      WriteTimestamp::committed(sync_types::Timestamp::from_u64(1))},
          std::nullopt, limits(), true);
  EXPECT_TRUE(f.writes.new_index_document_ids().empty());
}

TEST(Writes, CopiesShareAndConsumeWithoutCopying) {
  Fixture f;
  auto x = doc_id(0xA0, 7, 0x07);
  f.write(x, std::nullopt, pending(x, O({})));
  Writes copy = f.writes;
  f.write(x, f.read_back(x), std::nullopt);
  EXPECT_TRUE(copy.get(x)->new_document);  // the copy does not see later writes
  EXPECT_FALSE(f.writes.get(x)->new_document);
  auto updates = std::move(copy).into_coalesced_writes();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].id, x);
}

TEST(NestedWrites, CommitRollbackAndIntoFlat) {
  NestedWrites<int> n(1);
  uint32_t d1 = n.begin_nested();
  n.pending_mut() = 2;
  uint32_t d2 = n.begin_nested();
  n.pending_mut() = 3;
  EXPECT_EQ(d2, 2u);

  NestedWrites<int> copy = n;  // its own chain
  Caught mismatch = catch_error([&] { n.commit_nested(d1); });
  EXPECT_EQ(mismatch.message, "Mismatched nested transaction token 1 != 2");
  n.rollback_nested(d2);
  EXPECT_EQ(n.pending(), 2);
  Caught open = catch_error([&] { (void)NestedWrites<int>(n).into_flat(); });
  EXPECT_EQ(open.message, "Nested transaction in progress");
  n.commit_nested(d1);
  EXPECT_EQ(n.depth(), 0u);
  Caught none = catch_error([&] { n.rollback_nested(0); });
  EXPECT_EQ(none.message, "No nested transaction to rollback");
  EXPECT_EQ(std::move(n).into_flat(), 2);

  // The copy kept both levels.
  EXPECT_EQ(copy.pending(), 3);
  copy.rollback_nested(2);
  copy.rollback_nested(1);
  EXPECT_EQ(std::move(copy).into_flat(), 1);
}

}  // namespace writes_test
}  // namespace
}  // namespace quorva::database
