#include "database/persistence_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bootstrap_model/table_metadata.h"
#include "database/tests/test_util.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database {
namespace {
namespace persistence_helpers_test {

namespace cp = common::persistence;
using common::interval::Order;
using runtime::Future;
using namespace testing;  // NOLINT

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

// `_tables` is tablet 0xF0 and `_index` 0xF1: above the user tablets, so that only the
// dependency class can put their revisions first.
BootstrapTableIds high_bootstrap() {
  return BootstrapTableIds{{tablet(0xF0), value::TableNumber::try_from(1)}, tablet(0xF1)};
}

cp::DocumentLogEntry user_row(uint8_t fill, uint64_t at) {
  auto id = doc_id(0xA0, 10, fill);
  return {ts(at), id.internal_document_id(), doc(id, O({{"n", I(fill)}})), std::nullopt};
}

struct Item {
  uint64_t ts;
  std::vector<value::InternalDocumentId> ids;
  friend bool operator==(const Item&, const Item&) = default;
};

class StreamTransactionsTest : public ::testing::Test {
 protected:
  StreamTransactionsTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-txstream-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    rt_ = runtime::TestRuntime::make();
    store_ = rt_->block_on(sqlite::SqlitePersistence::open(dir_ + "/db.sqlite3", rt_));
  }
  ~StreamTransactionsTest() override {
    store_.reset();
    rt_->run_until_idle();
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }

  void write(std::vector<cp::DocumentLogEntry> rows) {
    rt_->block_on(store_->write(rows, {}, cp::ConflictStrategy::Error));
  }

  cp::RepeatablePersistence reader(uint64_t upper_bound = 1000) {
    return cp::RepeatablePersistence(
        store_->reader(), common::types::RepeatableTimestamp::new_validated(ts(upper_bound)),
        std::make_shared<cp::NoopRetentionValidator>());
  }

  std::vector<Item> collect(cp::RepeatablePersistence r, cp::TimestampRange range, Order order,
                            const BootstrapTableIds& bootstrap = high_bootstrap()) {
    auto stream = stream_transactions(std::move(r), bootstrap, range, order);
    std::vector<TransactionRevisions> txs = rt_->block_on(cp::collect(*stream));
    std::vector<Item> out;
    for (const auto& tx : txs) {
      Item item{tx.ts().nanos(), {}};
      for (const auto& pair : tx.revision_pairs()) {
        EXPECT_EQ(pair.ts(), tx.ts());
        item.ids.push_back(pair.id);
      }
      out.push_back(std::move(item));
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<cp::Persistence> store_;
};

TEST_F(StreamTransactionsTest, GroupsRevisionsByCommitInEitherOrder) {
  write({user_row(2, 5), user_row(1, 5)});
  write({user_row(3, 7)});
  const auto a = user_row(1, 5).id, b = user_row(2, 5).id, c = user_row(3, 7).id;
  EXPECT_EQ(collect(reader(), cp::TimestampRange::all(), Order::Asc),
            (std::vector<Item>{{5, {a, b}}, {7, {c}}}));
  // The order inside a commit does not follow the stream's order.
  EXPECT_EQ(collect(reader(), cp::TimestampRange::all(), Order::Desc),
            (std::vector<Item>{{7, {c}}, {5, {a, b}}}));
  // The reader's repeatable bound caps the range.
  EXPECT_EQ(collect(reader(6), cp::TimestampRange::all(), Order::Asc),
            (std::vector<Item>{{5, {a, b}}}));
  EXPECT_EQ(collect(reader(), cp::TimestampRange::inclusive(ts(6), ts(7)), Order::Asc),
            (std::vector<Item>{{7, {c}}}));
}

TEST_F(StreamTransactionsTest, EmptyRangeYieldsNothing) {
  write({user_row(1, 5)});
  EXPECT_TRUE(collect(reader(), cp::TimestampRange::inclusive(ts(8), ts(20)), Order::Asc).empty());
  EXPECT_TRUE(collect(reader(), cp::TimestampRange::half_open(ts(5), ts(5)), Order::Desc).empty());
}

TEST_F(StreamTransactionsTest, SystemTableChangesComeFirstWithinACommit) {
  common::bootstrap_model::TableMetadata metadata{
      value::TableName::from_str("users"), value::TableNumber::try_from(10),
      common::bootstrap_model::TableState::Active, value::TableNamespace::global()};
  auto table_record = doc(doc_id(0xF0, 1, 0x09), metadata.to_object());
  auto index_deleted = doc_id(0xF1, 2, 0x01);
  write({user_row(1, 9),
         {ts(9), table_record.id().internal_document_id(), table_record, std::nullopt},
         {ts(9), index_deleted.internal_document_id(), std::nullopt, ts(3)}});
  EXPECT_EQ(collect(reader(), cp::TimestampRange::all(), Order::Asc),
            (std::vector<Item>{{9,
                                {index_deleted.internal_document_id(),
                                 table_record.id().internal_document_id(),
                                 user_row(1, 9).id}}}));
}

TEST(TransactionRevisionsDeathTest, EveryRevisionMustCarryTheCommitTimestamp) {
  auto id = doc_id(0xA0, 10, 1);
  std::vector<RevisionPair> pairs = {
      RevisionPair{id.internal_document_id(), {ts(4), doc(id, O({}))}, std::nullopt}};
  EXPECT_DEATH(TransactionRevisions::make(high_bootstrap(), ts(5), std::move(pairs)),
               "assertion failed: revision_pairs.iter\\(\\).all\\(\\|p\\| p.ts\\(\\) == ts\\)");
}

// A reader whose revision stream gives two revisions at ts 5 and then fails.
class FailingReader final : public cp::PersistenceReader {
 public:
  int opened = 0;
  cp::BoxStream<RevisionPair> load_revision_pairs(std::optional<value::TabletId>,
                                                  cp::TimestampRange, Order, uint32_t,
                                                  cp::RetentionValidatorPtr) override {
    ++opened;
    auto n = std::make_shared<int>(0);
    return cp::stream_from_fn<RevisionPair>([n]() -> Future<std::optional<RevisionPair>> {
      if (++*n > 2) throw errors::Error("connection reset");
      auto id = doc_id(0xA0, 10, static_cast<uint8_t>(*n));
      co_return RevisionPair{id.internal_document_id(), {ts(5), doc(id, O({}))}, std::nullopt};
    });
  }
  cp::BoxStream<cp::DocumentLogEntry> load_documents(cp::TimestampRange, Order, uint32_t,
                                                     cp::RetentionValidatorPtr) override {
    throw errors::Error("not used");
  }
  cp::BoxStream<cp::DocumentLogEntry> load_documents_from_table(
      value::TabletId, cp::TimestampRange, Order, uint32_t, cp::RetentionValidatorPtr) override {
    throw errors::Error("not used");
  }
  cp::BoxStream<cp::IndexScanItem> index_scan(common::types::IndexId, value::TabletId, Timestamp,
                                              common::interval::Interval, Order, size_t,
                                              cp::RetentionValidatorPtr) override {
    throw errors::Error("not used");
  }
  Future<std::optional<json::Value>> get_persistence_global(cp::PersistenceGlobalKey) override {
    throw errors::Error("not used");
  }
  cp::PersistenceVersion version() override { throw errors::Error("not used"); }

 protected:
  Future<cp::PrevRevisionMap> read_previous_revisions(const std::set<cp::PrevRevisionKey>&) override {
    throw errors::Error("not used");
  }
  Future<cp::PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<cp::DocumentPrevTsQuery>&) override {
    throw errors::Error("not used");
  }
};

TEST(StreamTransactions, ReadErrorDropsThePartialCommitAndEndsTheStream) {
  auto rt = runtime::TestRuntime::make();
  auto failing = std::make_shared<FailingReader>();
  cp::RepeatablePersistence reader(failing,
                                   common::types::RepeatableTimestamp::new_validated(ts(100)),
                                   std::make_shared<cp::NoopRetentionValidator>());
  auto stream = stream_transactions(reader, high_bootstrap(), cp::TimestampRange::all(), Order::Asc);
  // Lazy: nothing is read before the first item is asked for.
  EXPECT_EQ(failing->opened, 0);
  std::string error;
  try {
    rt->block_on(stream->next());
  } catch (const errors::Error& e) {
    error = e.display();
  }
  EXPECT_EQ(error, "connection reset");
  EXPECT_EQ(failing->opened, 1);
  EXPECT_FALSE(rt->block_on(stream->next()));
}

}  // namespace persistence_helpers_test
}  // namespace
}  // namespace quorva::database
