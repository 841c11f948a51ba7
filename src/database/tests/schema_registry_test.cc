#include "database/schema_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/index/index_key.h"
#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace schema_registry_test {

using namespace testing;  // NOLINT
using common::document::ResolvedDocument;

constexpr const char* kSchemaA = R"({"tables":[{"tableName":"a","indexes":[]}]})";
constexpr const char* kSchemaB = R"({"tables":[{"tableName":"b","indexes":[]}]})";

const value::TabletId kSchemas = tablet(0x30);       // `_schemas` of the global namespace
const value::TabletId kChildSchemas = tablet(0x31);  // `_schemas` of a component namespace
const value::TabletId kUsers = tablet(0x10);

value::TableNamespace child_ns() {
  std::array<uint8_t, 16> c{};
  c.fill(7);
  return value::TableNamespace::by_component(common::components::ComponentId::child(9, c));
}

value::TableMapping mapping() {
  value::TableMapping m;
  m.insert(kSchemas, value::TableNamespace::global(), value::TableNumber::try_from(30),
           value::TableName::from_str("_schemas"));
  m.insert(kChildSchemas, child_ns(), value::TableNumber::try_from(30),
           value::TableName::from_str("_schemas"));
  m.insert(kUsers, value::TableNamespace::global(), value::TableNumber::try_from(10001),
           value::TableName::from_str("users"));
  return m;
}

value::ResolvedDocumentId schema_id(uint8_t fill, value::TabletId t = kSchemas) {
  value::ResolvedDocumentId id = doc_id(0, 30, fill);
  id.tablet_id = t;
  return id;
}

ResolvedDocument schema_doc(const value::ResolvedDocumentId& id, SchemaState state,
                            std::string text) {
  return doc(id, SchemaMetadata{std::move(state), std::move(text)}.to_object());
}

// The answer's id, or none.
std::optional<value::ResolvedDocumentId> registered(
    const SchemaRegistry& r, SchemaState state,
    value::TableNamespace ns = value::TableNamespace::global()) {
  TransactionReadSet reads;
  auto answer = r.get_by_state(ns, state, ns.is_global() ? kSchemas : kChildSchemas, reads);
  if (!answer) return std::nullopt;
  return answer->first;
}

TEST(SchemaRegistry, WritesOutsideSchemas) {
  SchemaRegistry r;
  auto m = mapping();
  // Another table: no change, whatever the document holds.
  auto user = doc(doc_id(0x10, 10001, 1), O({{"x", I(1)}}));
  EXPECT_FALSE(r.begin_update(m, user.id(), nullptr, &user).change());
  // An unknown tablet fails, though it is not a `_schemas` write.
  auto stray = doc(doc_id(0x55, 10001, 1), O({{"x", I(1)}}));
  Caught unknown = catch_error([&] { r.begin_update(m, stray.id(), nullptr, &stray); });
  EXPECT_EQ(unknown.message.rfind("cannot find table ", 0), 0u) << unknown.message;
  // A `_schemas` document that is no schema record: the parse error, nothing changed.
  auto junk = doc(schema_id(1), O({{"x", I(1)}}));
  EXPECT_THROW(r.begin_update(m, junk.id(), nullptr, &junk), errors::Error);
  EXPECT_TRUE(r.namespaced_registries().empty());
}

TEST(SchemaRegistry, GetByStateRecordsTheByStateRead) {
  SchemaRegistry r;
  TransactionReadSet reads;
  // No schema at all: none, but the read is recorded.
  EXPECT_FALSE(
      r.get_by_state(value::TableNamespace::global(), SchemaState::active(), kSchemas, reads));
  auto name = common::types::TabletIndexName::create(kSchemas, "by_state");
  const auto& indexed = reads.read_set().indexed();
  ASSERT_EQ(indexed.size(), 1u);
  const IndexReads& entry = indexed.at(name);
  EXPECT_EQ(entry.fields.len(), 1u);
  EXPECT_EQ(entry.fields[0], value::FieldPath::from_str("state"));
  EXPECT_EQ(entry.interval_count(), 1u);
  // Derived: never counted toward the read limit.
  EXPECT_EQ(reads.num_intervals(), 0u);

  // The interval holds exactly the keys of documents in that state.
  auto key_of = [&](SchemaState state, uint8_t fill) {
    auto d = schema_doc(schema_id(fill), std::move(state), kSchemaA);
    return common::index::index_key_bytes(d.value(), entry.fields.fields(), d.id().developer_id);
  };
  EXPECT_TRUE(entry.intervals.contains(key_of(SchemaState::active(), 1).as_span()));
  EXPECT_TRUE(entry.intervals.contains(key_of(SchemaState::active(), 0xFE).as_span()));
  EXPECT_FALSE(entry.intervals.contains(key_of(SchemaState::pending(), 1).as_span()));
  EXPECT_FALSE(entry.intervals.contains(key_of(SchemaState::overwritten(), 1).as_span()));
}

TEST(SchemaRegistry, StatesMoveWithWrites) {
  SchemaRegistry r;
  auto m = mapping();
  // Failed and Overwritten documents are never registered.
  auto failed = schema_doc(schema_id(1), SchemaState::failed("bad", "t"), kSchemaA);
  auto overwritten = schema_doc(schema_id(2), SchemaState::overwritten(), kSchemaA);
  r.update(m, failed.id(), nullptr, &failed);
  r.update(m, overwritten.id(), nullptr, &overwritten);
  EXPECT_FALSE(registered(r, SchemaState::failed("bad", "t")));
  EXPECT_FALSE(registered(r, SchemaState::overwritten()));
  // The namespace's registry exists from the first applied write on, even when empty.
  ASSERT_NE(r.namespaced_registries().find(value::TableNamespace::global()), nullptr);
  EXPECT_TRUE(r.namespaced_registries().find(value::TableNamespace::global())->documents().empty());

  // Pending -> Validated, same id: the id moves slot and gets a fresh entry.
  auto pending = schema_doc(schema_id(3), SchemaState::pending(), kSchemaA);
  r.update(m, pending.id(), nullptr, &pending);
  TransactionReadSet reads;
  ASSERT_TRUE(
      r.get_by_state(value::TableNamespace::global(), SchemaState::pending(), kSchemas, reads));
  auto validated = schema_doc(schema_id(3), SchemaState::validated(), kSchemaA);
  r.update(m, pending.id(), &pending, &validated);
  const auto* ns = r.namespaced_registries().find(value::TableNamespace::global());
  EXPECT_EQ((*ns->documents().find(schema_id(3)))->metadata().state, SchemaState::validated());
  EXPECT_FALSE((*ns->documents().find(schema_id(3)))->is_parsed());
  EXPECT_FALSE(registered(r, SchemaState::pending()));
  EXPECT_EQ(registered(r, SchemaState::validated()), schema_id(3));

  // A second Active document replaces the registered Active id.
  auto active1 = schema_doc(schema_id(4), SchemaState::active(), kSchemaA);
  auto active2 = schema_doc(schema_id(5), SchemaState::active(), kSchemaB);
  r.update(m, active1.id(), nullptr, &active1);
  r.update(m, active2.id(), nullptr, &active2);
  auto answer =
      r.get_by_state(value::TableNamespace::global(), SchemaState::active(), kSchemas, reads);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, schema_id(5));
  EXPECT_EQ(*answer->second, common::schemas::DatabaseSchema::json_deserialize(kSchemaB));

  // Namespaces are apart.
  EXPECT_FALSE(registered(r, SchemaState::active(), child_ns()));
  auto child = schema_doc(schema_id(6, kChildSchemas), SchemaState::active(), kSchemaA);
  r.update(m, child.id(), nullptr, &child);
  EXPECT_EQ(registered(r, SchemaState::active(), child_ns()), schema_id(6, kChildSchemas));
  EXPECT_EQ(registered(r, SchemaState::active()), schema_id(5));
}

TEST(SchemaRegistry, StaleOldVersionsLeaveTheRegisteredDocument) {
  SchemaRegistry r;
  auto m = mapping();
  auto pending = schema_doc(schema_id(1), SchemaState::pending(), kSchemaA);
  r.update(m, pending.id(), nullptr, &pending);

  // Deleting a Pending document whose text differs from the registered one changes nothing.
  auto other_text = schema_doc(schema_id(1), SchemaState::pending(), kSchemaB);
  r.update(m, other_text.id(), &other_text, nullptr);
  EXPECT_EQ(registered(r, SchemaState::pending()), schema_id(1));
  // Nor does deleting a Failed document.
  auto failed = schema_doc(schema_id(1), SchemaState::failed("e", std::nullopt), kSchemaA);
  r.update(m, failed.id(), &failed, nullptr);
  EXPECT_EQ(registered(r, SchemaState::pending()), schema_id(1));
  // The matching delete removes it.
  r.update(m, pending.id(), &pending, nullptr);
  EXPECT_FALSE(registered(r, SchemaState::pending()));
  EXPECT_TRUE(r.namespaced_registries().find(value::TableNamespace::global())->documents().empty());
}

TEST(SchemaRegistry, BeginUpdateChangesNothingUntilApplied) {
  SchemaRegistry r;
  auto m = mapping();
  auto active = schema_doc(schema_id(1), SchemaState::active(), kSchemaA);
  {
    auto update = r.begin_update(m, active.id(), nullptr, &active);
    ASSERT_TRUE(update.change());
    EXPECT_TRUE(update.change()->table_namespace.is_global());
    EXPECT_FALSE(registered(r, SchemaState::active()));
    // Dropped unapplied.
  }
  EXPECT_FALSE(registered(r, SchemaState::active()));
  r.begin_update(m, active.id(), nullptr, &active).apply();
  EXPECT_EQ(registered(r, SchemaState::active()), schema_id(1));

  // A copy is independent of later writes to the original.
  SchemaRegistry copy = r;
  r.update(m, active.id(), &active, nullptr);
  EXPECT_FALSE(registered(r, SchemaState::active()));
  EXPECT_EQ(registered(copy, SchemaState::active()), schema_id(1));
}

TEST(SchemaRegistry, SchemaParsedOnceAndShared) {
  SchemaRegistry r;
  auto m = mapping();
  auto active = schema_doc(schema_id(1), SchemaState::active(), kSchemaA);
  r.update(m, active.id(), nullptr, &active);
  SchemaRegistry copy = r;
  const auto& entry = *r.namespaced_registries()
                           .find(value::TableNamespace::global())
                           ->documents()
                           .find(schema_id(1));
  EXPECT_FALSE(entry->is_parsed());

  // Many threads at once get one parsed schema.
  std::vector<DatabaseSchemaPtr> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      TransactionReadSet reads;
      seen[i] =
          copy.get_by_state(value::TableNamespace::global(), SchemaState::active(), kSchemas, reads)
              ->second;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  // The original shares the entry, so it sees the parse done through the copy.
  EXPECT_TRUE(entry->is_parsed());
  TransactionReadSet reads;
  EXPECT_EQ(r.get_by_state(value::TableNamespace::global(), SchemaState::active(), kSchemas, reads)
                ->second.get(),
            seen[0].get());

  // Rewriting the same document gives a fresh, unparsed entry.
  auto again = schema_doc(schema_id(1), SchemaState::active(), kSchemaA);
  r.update(m, active.id(), &active, &again);
  EXPECT_FALSE((*r.namespaced_registries()
                     .find(value::TableNamespace::global())
                     ->documents()
                     .find(schema_id(1)))
                   ->is_parsed());
}

TEST(SchemaRegistry, Errors) {
  SchemaRegistry r;
  auto m = mapping();
  // A schema that fails to parse fails every lookup of its state, each trying again.
  auto broken = schema_doc(schema_id(1), SchemaState::pending(), "not json");
  r.update(m, broken.id(), nullptr, &broken);
  for (int i = 0; i < 2; ++i) {
    TransactionReadSet reads;
    EXPECT_THROW(
        r.get_by_state(value::TableNamespace::global(), SchemaState::pending(), kSchemas, reads),
        errors::Error);
    // The read was recorded before the failure.
    EXPECT_EQ(reads.read_set().indexed().size(), 1u);
  }
  EXPECT_FALSE((*r.namespaced_registries()
                     .find(value::TableNamespace::global())
                     ->documents()
                     .find(schema_id(1)))
                   ->is_parsed());

  // A state slot whose document has lost its entry (one id entered under two states, then
  // removed through one of them).
  SchemaRegistry odd;
  auto as_pending = schema_doc(schema_id(2), SchemaState::pending(), kSchemaA);
  auto as_active = schema_doc(schema_id(2), SchemaState::active(), kSchemaA);
  odd.update(m, as_pending.id(), nullptr, &as_pending);
  odd.update(m, as_active.id(), nullptr, &as_active);
  odd.update(m, as_active.id(), &as_active, nullptr);
  TransactionReadSet reads;
  Caught missing = catch_error([&] {
    odd.get_by_state(value::TableNamespace::global(), SchemaState::pending(), kSchemas, reads);
  });
  EXPECT_EQ(missing.message,
            "Schema registry missing database schema for document " + schema_id(2).display());
}

TEST(SchemaRegistry, Bootstrap) {
  std::map<value::TableNamespace, std::vector<ParsedSchemaDocument>> loaded;
  auto parse = [](const ResolvedDocument& d) {
    return common::document::parse_document<SchemaMetadata>(d);
  };
  loaded[value::TableNamespace::global()].push_back(
      parse(schema_doc(schema_id(1), SchemaState::failed("e", std::nullopt), kSchemaA)));
  loaded[value::TableNamespace::global()].push_back(
      parse(schema_doc(schema_id(2), SchemaState::active(), kSchemaA)));
  loaded[value::TableNamespace::global()].push_back(
      parse(schema_doc(schema_id(3), SchemaState::active(), kSchemaB)));
  loaded[child_ns()].push_back(
      parse(schema_doc(schema_id(4, kChildSchemas), SchemaState::validated(), kSchemaA)));
  SchemaRegistry r = SchemaRegistry::bootstrap(std::move(loaded));
  // The later Active document wins; the Failed one is dropped.
  EXPECT_EQ(registered(r, SchemaState::active()), schema_id(3));
  EXPECT_FALSE(registered(r, SchemaState::failed("e", std::nullopt)));
  EXPECT_FALSE(r.namespaced_registries()
                   .find(value::TableNamespace::global())
                   ->documents()
                   .contains(schema_id(1)));
  EXPECT_EQ(registered(r, SchemaState::validated(), child_ns()), schema_id(4, kChildSchemas));
}

}  // namespace schema_registry_test
}  // namespace
}  // namespace quorva::database
