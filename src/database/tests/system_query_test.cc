// Typed system queries over a fresh database's bootstrap tables.
#include "database/system_query/system_query.h"

#include <gtest/gtest.h>

#include "database/bootstrap_model/defaults.h"
#include "database/tests/bootstrap_model_test_util.h"

namespace quorva::database::testing {
namespace {
namespace system_query_test {

namespace bmd = bootstrap_model;
using V = value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

// The intervals recorded for `index`.
uint64_t recorded(const Transaction& tx, const common::types::TabletIndexName& index) {
  auto it = tx.reads().read_set().indexed().find(index);
  return it == tx.reads().read_set().indexed().end() ? 0 : it->second.interval_count();
}

class SystemQueryTest : public ::testing::Test {
 protected:
  common::types::TabletIndexName tablet_index(std::string_view table, std::string_view descriptor) {
    value::TabletId tablet =
        db_.boot().table_mapping.namespace_view(kGlobal).id(tn(table)).tablet_id;
    return system_index_name(tablet, common::types::IndexDescriptor::try_from(descriptor));
  }
  FreshDatabase db_;
};

TEST_F(SystemQueryTest, UniqueByEqualityAndItsRecordedRead) {
  Transaction tx = db_.begin();
  auto found =
      db_.run(query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX()).eq_str("_index").unique());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((**found)->name, tn("_index"));
  EXPECT_EQ((**found)->number.value(), 514u);

  // A miss is still a read: a later insert of that name would conflict.
  auto missing =
      db_.run(query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX()).eq_str("_nope").unique());
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(recorded(tx, tablet_index("_tables", "by_name")), 2u);

  // Two matches.
  errors::Error e = db_.run_error(
      query_system(tx, kGlobal, SystemIndex<bmd::TablesTable>::by_creation_time()).unique());
  EXPECT_EQ(e.display(), "expected at most 1 document from index _tables.by_creation_time, got 2");
}

TEST_F(SystemQueryTest, ByIdLookup) {
  Transaction tx = db_.begin();
  const ResolvedDocument& counter = db_.boot().documents.back();
  auto row =
      db_.run(query_system(tx, kGlobal, SystemIndex<bmd::NextPersistenceIndexIdTable>::by_id())
                  .eq_str(counter.id().developer_id.encode())
                  .exact_key()
                  .unique());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->id(), counter.id());
  EXPECT_EQ((**row)->next_id.value(), 24u);
}

TEST_F(SystemQueryTest, AllPagesAndNext) {
  Transaction tx = db_.begin();
  // `_index` alone has no `by_creation_time` index.
  auto all =
      db_.run(query_system(tx, kGlobal, SystemIndex<bmd::TablesTable>::by_creation_time()).all());
  ASSERT_EQ(all.size(), 9u);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(all[i - 1]->creation_time().value(), all[i]->creation_time().value());
  }

  SystemQuery<bmd::IndexTable> query =
      query_system(tx, kGlobal, SystemIndex<bmd::IndexTable>::by_id()).build();
  std::vector<size_t> sizes;
  std::vector<bool> more;
  for (;;) {
    auto page = db_.run(query.next_page(10));
    sizes.push_back(page.records.size());
    more.push_back(page.has_more);
    if (!page.has_more) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 3}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  // Exhausted: an empty final page that records nothing more.
  const uint64_t before = recorded(tx, tablet_index("_index", "by_id"));
  auto empty = db_.run(query.next_page(10));
  EXPECT_TRUE(empty.records.empty());
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(recorded(tx, tablet_index("_index", "by_id")), before);

  SystemQuery<bmd::IndexTable> walk =
      query_system(tx, kGlobal, SystemIndex<bmd::IndexTable>::by_id()).build();
  size_t n = 0;
  while (db_.run(walk.next()).has_value()) ++n;
  EXPECT_EQ(n, 23u);
}

TEST_F(SystemQueryTest, RangeAndFieldCountChecks) {
  Transaction tx = db_.begin();
  // Names from "_s" on: `_schema_validation_progress`, `_schemas`, `_tables`.
  auto query =
      query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX())
          .range(SystemQueryBound::included({V::string("_s")}), SystemQueryBound::unbounded())
          .build();
  auto page = db_.run(query.next_page(100));
  std::vector<std::string> names;
  for (const auto& r : page.records) names.push_back((*r)->name.to_string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"_schema_validation_progress", "_schemas", "_tables"}));

  // Excluded end: strictly below "_index_worker_metadata".
  auto below = query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX())
                   .range(SystemQueryBound::included({V::string("_index")}),
                          SystemQueryBound::excluded({V::string("_index_worker_metadata")}))
                   .build();
  names.clear();
  for (const auto& r : db_.run(below.next_page(100)).records) {
    names.push_back((*r)->name.to_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_index", "_index_backfills"}));

  // by_name has one field, so two values (the field and the id) fit and a third does not.
  std::string id_text = db_.boot().documents.front().id().developer_id.encode();
  EXPECT_NO_THROW((void)query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX())
                      .eq({V::string("_tables"), V::string(id_text)}));
  try {
    (void)query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX())
        .eq({V::string("a"), V::string("b"), V::string("c")});
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(),
              "invalid system query: provided 3 eq() fields but index only has 2 fields");
  }
  try {
    (void)query_system(tx, kGlobal, bmd::TABLES_BY_NAME_INDEX())
        .eq({V::string("a")})
        .range(SystemQueryBound::excluded({V::string("b"), V::string("c")}),
               SystemQueryBound::unbounded());
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(),
              "invalid system query: provided 1 eq() fields and 2 bound fields but index only "
              "has 2 fields");
  }
}

TEST_F(SystemQueryTest, MissingTableInNamespace) {
  Transaction tx = db_.begin();
  std::array<uint8_t, 16> b{};
  b[0] = 7;
  value::TableNamespace component =
      value::TableNamespace::by_component(common::components::ComponentId::child(544, b));
  try {
    (void)query_system(tx, component, bmd::SCHEMAS_STATE_INDEX());
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display().rfind("Index _schemas.by_state not present in ", 0), 0u) << e.display();
  }
}

}  // namespace system_query_test
}  // namespace
}  // namespace quorva::database::testing
