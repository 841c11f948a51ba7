#include "database/table_registry.h"

#include <gtest/gtest.h>

#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace table_registry_test {

using common::bootstrap_model::TableMetadata;
using namespace testing;  // NOLINT

struct Checks : TableRegistryChecks {
  std::set<value::TabletId> with_indexes;
  bool has_no_indexes(const value::TabletId& t) const override { return !with_indexes.count(t); }
  bool is_bootstrap_system_table(const value::TableName& name) const override {
    return name == "_tables" || name == "_index";
  }
};

const value::TabletId kTables = tablet(0x01);

value::QuorvaObject record(std::string_view name, uint32_t number, TableState state,
                           value::TableNamespace ns = value::TableNamespace::global()) {
  return TableMetadata{value::TableName::from_str(name), value::TableNumber::try_from(number),
                       state, ns}
      .to_object();
}

// The `_tables` document of the table whose tablet is `fill`.
value::ResolvedDocumentId record_id(uint8_t fill) { return doc_id(0x01, 1, fill); }

TableRegistry registry() {
  value::TableMapping mapping;
  mapping.insert(kTables, value::TableNamespace::global(), value::TableNumber::try_from(1),
                 value::TableName::from_str("_tables"));
  mapping.insert(tablet(0x02), value::TableNamespace::global(), value::TableNumber::try_from(2),
                 value::TableName::from_str("_index"));
  mapping.insert(tablet(0x10), value::TableNamespace::global(), value::TableNumber::try_from(10001),
                 value::TableName::from_str("users"));
  TableRegistry::TabletStates states;
  states.insert(kTables, TableState::Active);
  states.insert(tablet(0x02), TableState::Active);
  states.insert(tablet(0x10), TableState::Active);
  return TableRegistry::bootstrap(std::move(mapping), std::move(states));
}

TEST(TableRegistry, CreateChecks) {
  Checks checks;
  TableRegistry r = registry();
  // Not `_tables`: no change, whatever the document holds.
  auto other = record("anything", 5, TableState::Active);
  EXPECT_FALSE(r.update(checks, doc_id(0x10, 10001, 1), nullptr, &other));

  auto dup = record("users", 10002, TableState::Active);
  Caught duplicate = catch_error([&] { r.begin_update(checks, record_id(0x20), nullptr, &dup); });
  EXPECT_EQ(duplicate.message.rfind("Tried to create duplicate table ", 0), 0u);
  auto clash = record("posts", 10001, TableState::Active);
  Caught number = catch_error([&] { r.begin_update(checks, record_id(0x20), nullptr, &clash); });
  EXPECT_EQ(number.message,
            "Cannot add a table posts with table number 10001 since it already exists in the "
            "table mapping as users");
  Caught tombstone =
      catch_error([&] { r.begin_update(checks, record_id(0x20), nullptr, nullptr); });
  EXPECT_EQ(tombstone.message, "cannot delete tombstone");

  // Hidden under an existing name: only the tablet is added.
  auto hidden = record("users", 10003, TableState::Hidden);
  auto applied = r.update(checks, record_id(0x21), nullptr, &hidden);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->kind, TableUpdate::Kind(TableUpdate::Create{TableState::Hidden}));
  EXPECT_EQ(applied->tablet_id, tablet(0x21));
  EXPECT_TRUE(r.table_mapping().id_exists(tablet(0x21)));
  EXPECT_FALSE(r.table_mapping().is_active(tablet(0x21)));
  EXPECT_EQ(*r.tablet_states().find(tablet(0x21)), TableState::Hidden);
}

TEST(TableRegistry, EditsAndDeletion) {
  Checks checks;
  TableRegistry r = registry();
  auto active = record("users", 10001, TableState::Active);
  auto hidden = record("users", 10001, TableState::Hidden);
  auto deleting = record("users", 10001, TableState::Deleting);

  // Active -> Hidden prepares nothing.
  EXPECT_FALSE(r.update(checks, record_id(0x10), &active, &hidden));
  auto renamed = record("people", 10001, TableState::Active);
  EXPECT_EQ(catch_error([&] {
              r.begin_update(checks, record_id(0x10), &active, &renamed);
            }).message.rfind("Table renames currently unsupported: ", 0),
            0u);
  checks.with_indexes.insert(tablet(0x10));
  EXPECT_EQ(
      catch_error([&] { r.begin_update(checks, record_id(0x10), &active, &deleting); }).message,
      "Condition failed: `index_registry.has_no_indexes(tablet_id)`");
  checks.with_indexes.clear();
  auto applied = r.update(checks, record_id(0x10), &active, &deleting);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->kind, TableUpdate::Kind(TableUpdate::StartDeletion{}));
  // Name and number are free again.
  auto again = record("users", 10001, TableState::Active);
  EXPECT_TRUE(r.update(checks, record_id(0x30), nullptr, &again));
  auto removed = r.update(checks, record_id(0x10), &deleting, nullptr);
  ASSERT_TRUE(removed);
  EXPECT_EQ(r.tablet_states().find(tablet(0x10)), nullptr);

  // Bootstrap tables of the global namespace cannot be deleted.
  auto index_active = record("_index", 2, TableState::Active);
  auto index_deleting = record("_index", 2, TableState::Deleting);
  EXPECT_EQ(catch_error([&] {
              r.begin_update(checks, record_id(0x02), &index_active, &index_deleting);
            }).message,
            "cannot delete bootstrap system table");
}

// A hidden table moved to Deleting must leave the mapping like an active one does, and removing
// a `_tables` document drops whatever mapping entry its tablet still has.
TEST(TableRegistry, HiddenTableDeletionAndRemoveLeaveNoMapping) {
  Checks checks;
  TableRegistry r = registry();
  auto hidden = record("users", 10005, TableState::Hidden);
  auto deleting = record("users", 10005, TableState::Deleting);
  ASSERT_TRUE(r.update(checks, record_id(0x50), nullptr, &hidden));
  ASSERT_TRUE(r.table_mapping().id_exists(tablet(0x50)));
  auto started = r.update(checks, record_id(0x50), &hidden, &deleting);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, TableUpdate::Kind(TableUpdate::StartDeletion{}));
  EXPECT_FALSE(r.table_mapping().id_exists(tablet(0x50)));
  EXPECT_EQ(*r.tablet_states().find(tablet(0x50)), TableState::Deleting);
  // The active table of the same name is untouched.
  EXPECT_EQ(r.table_mapping().namespace_view(value::TableNamespace::global()).id_if_exists(
                value::TableName::from_str("users")),
            tablet(0x10));

  // Deleting the record of a table still in the mapping drops its entry.
  auto hidden2 = record("users", 10006, TableState::Hidden);
  ASSERT_TRUE(r.update(checks, record_id(0x51), nullptr, &hidden2));
  ASSERT_TRUE(r.update(checks, record_id(0x51), &hidden2, nullptr));
  EXPECT_FALSE(r.table_mapping().id_exists(tablet(0x51)));
  EXPECT_EQ(r.tablet_states().find(tablet(0x51)), nullptr);
  auto active = record("users", 10001, TableState::Active);
  ASSERT_TRUE(r.update(checks, record_id(0x10), &active, nullptr));
  EXPECT_FALSE(r.table_mapping().id_exists(tablet(0x10)));
  EXPECT_FALSE(r.table_mapping()
                   .namespace_view(value::TableNamespace::global())
                   .name_exists(value::TableName::from_str("users")));
}

TEST(TableRegistry, IterActiveSystemTables) {
  Checks checks;
  TableRegistry r = registry();
  auto hidden_system = record("_hidden", 600, TableState::Hidden);
  r.update(checks, record_id(0x40), nullptr, &hidden_system);
  std::vector<std::string> names;
  for (const auto& e : r.iter_active_system_tables()) names.push_back(e.name.to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"_tables", "_index"}));
  auto users = r.user_table_names();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].second, "users");
}

}  // namespace table_registry_test
}  // namespace
}  // namespace quorva::database
